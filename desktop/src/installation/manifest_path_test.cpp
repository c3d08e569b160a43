/*
 * These tests feed relative paths to validate_manifest_path and safe_join and check which are
 * accepted. One table holds the rules, mostly as pairs that lie just inside and just outside a
 * limit or a reserved name. The remaining tests check the components that come back and the order
 * in which safe_join looks at its two arguments. Nothing is read from disk.
 */
#include "installation/manifest_path.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrune::installation {
namespace {

constexpr auto kInvalid = InstallationError::ManifestPathInvalid;

// Repeats a piece of several bytes, which std::string's own fill constructor cannot do.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ManifestPath, EveryRuleWithItsCode) {
  // Four bytes in UTF-8, so 63 of them and "abc" make 252 + 3 = 255 bytes, and 64 make 256.
  const std::string astral = "\xF0\x9F\x8E\xAE";  // U+1F3AE: two UTF-16 units
  // The total limit is tested with names of 204 bytes, well under the limit for one name: four
  // times 205 with the slashes, plus 204, is 1024. A device name is the text before the first full
  // stop, compared whole: "aux.tar.gz" gives "aux", while "CONSOLE" and "COM10" are too long. COM
  // with a superscript one passes because that digit takes two bytes, which makes the stem five
  // bytes long.
  const struct {
    // A std::string and not a view of a literal, so that a case can hold a NUL byte by giving its
    // length. The U+00A0 case splits its literal because the "b" would otherwise be read as
    // another digit of the hex escape.
    std::string path;
    std::optional<InstallationError> error;  // none: accepted
    std::string_view why;
  } cases[] = {
      {"bin/app.exe", std::nullopt, "plain"},
      {"", kInvalid, "empty"},
      {repeat(std::string(204, 'a') + "/", 4) + std::string(204, 'a'), std::nullopt, "1024 bytes"},
      {repeat(std::string(204, 'a') + "/", 4) + std::string(205, 'a'), kInvalid, "1025 bytes"},
      {"/etc/passwd", kInvalid, "absolute"},
      {"a\\b", kInvalid, "backslash"},
      {"../x", kInvalid, "traversal"},
      {"a/../../x", kInvalid, "traversal inside"},
      {"..", kInvalid, "dot-dot"},
      {".", kInvalid, "dot"},
      {"a/./b", kInvalid, "dot component"},
      {"a//b", kInvalid, "empty component"},
      {"a/", kInvalid, "trailing separator"},
      {".kestrune/x", kInvalid, "metadata directory"},
      {".KESTRUNE/x", kInvalid, "metadata directory, upper case"},
      {".Kestrune", kInvalid, "metadata directory itself"},
      {"data/.kestrune/x", std::nullopt, "metadata name deeper down"},
      {".kestrune2/x", std::nullopt, "longer name"},
      // Reserved names by the Unicode lower-case key the update finds paths
      // by: U+212A KELVIN SIGN is "k" there.
      {".\u212Aestrune/installed-manifest.json", kInvalid, "metadata directory with the Kelvin sign"},
      {".KESTRUNE\u212A/x", std::nullopt, "the Kelvin sign making a longer name"},
      {"dir/file.", kInvalid, "trailing full stop"},
      {"dir/file ", kInvalid, "trailing blank"},
      {"dir. /x", kInvalid, "trailing blank in a directory"},
      {" leading/x", std::nullopt, "leading blank"},
      // Names are counted in bytes, the unit of the file system's limit.
      {std::string(255, 'a') + "/x", std::nullopt, "a folder name of 255 bytes"},
      {std::string(256, 'a') + "/x", kInvalid, "a folder name of 256 bytes"},
      {repeat(astral, 63) + "abc/x", std::nullopt, "255 bytes with pairs"},
      {repeat(astral, 64) + "/x", kInvalid, "256 bytes in 128 UTF-16 units"},
      {repeat("\xC3\xA9", 127) + "a/x", std::nullopt, "255 bytes of two-byte characters"},
      {repeat("\xC3\xA9", 255), kInvalid, "255 two-byte characters"},
      {std::string(255, 'a'), std::nullopt, "a file name of 255 bytes"},
      {"x/" + std::string(256, 'a'), kInvalid, "a file name of 256 bytes"},
      // The installation log's own file at the root.
      {"kestrune-install.log", kInvalid, "the installation log"},
      {"Kestrune-Install.LOG", kInvalid, "the installation log, other letter case"},
      {"data/kestrune-install.log", std::nullopt, "the log's name deeper down"},
      {"kestrune-install.log.txt", std::nullopt, "a longer name"},
      {"\u212Aestrune-install.log", kInvalid, "the installation log with the Kelvin sign"},
      // The name an update keeps the previous installed manifest under, at
      // the top of its backups.
      {"installed-manifest.previous.json", kInvalid, "the previous manifest's name"},
      {"Installed-Manifest.Previous.JSON", kInvalid, "the previous manifest's name, other letter case"},
      {"data/installed-manifest.previous.json", std::nullopt, "the previous manifest's name deeper down"},
      {"a\"b", kInvalid, "quotation mark"},
      {"a*b", kInvalid, "asterisk"},
      {"a:b", kInvalid, "colon"},
      {"a<b", kInvalid, "less-than"},
      {"a>b", kInvalid, "greater-than"},
      {"a?b", kInvalid, "question mark"},
      {"a|b", kInvalid, "vertical bar"},
      {"con.txt", kInvalid, "CON with extension"},
      {"x/Lpt3.log", kInvalid, "LPT3"},
      {"COM9", kInvalid, "COM9"},
      {"nul", kInvalid, "NUL"},
      {"aux.tar.gz", kInvalid, "AUX, stem before the first full stop"},
      {"prn/x", kInvalid, "PRN as a directory"},
      {"CONSOLE", std::nullopt, "longer than CON"},
      {"COM0", std::nullopt, "COM0"},
      {"COM10", std::nullopt, "COM10"},
      {"COM\xC2\xB9", std::nullopt, "superscript digit"},
      {std::string("a\0b", 3), kInvalid, "NUL byte"},
      {"a\x1f", kInvalid, "U+001F"},
      {"a\x7f", kInvalid, "U+007F"},
      {"a\xC2\x85", kInvalid, "U+0085"},
      {"a\xC2\x9F", kInvalid, "U+009F"},
      {"a\xC2\xA0"
       "b",
       std::nullopt, "U+00A0"},
      {"a\xFF", kInvalid, "not UTF-8"},
  };
  for (const auto& c : cases) {
    const auto result = validate_manifest_path(c.path);
    if (c.error) {
      // EXPECT and not ASSERT, so that one wrong case does not hide those after it. The error is
      // then read only if there is one.
      EXPECT_FALSE(result) << c.why;
      if (!result) {
        EXPECT_EQ(result.error(), *c.error) << c.why;
      }
    } else {
      EXPECT_TRUE(result) << c.why;
    }
  }
}

TEST(ManifestPath, ComponentsAreViewsInOrder) {
  // Kept in a variable because the components are views into it: they would dangle if the path
  // were a temporary.
  const std::string path = "data/levels/one.pak";
  const auto components = validate_manifest_path(path);
  ASSERT_TRUE(components);
  // The separators belong to no component.
  EXPECT_EQ(*components, (std::vector<std::string_view>{"data", "levels", "one.pak"}));
}

TEST(ManifestPath, SafeJoinChecksTheRootFirst) {
  // Comparing the result with a text is true only if it holds a value, so an unexpected error
  // fails the test without being read as a path.
  EXPECT_EQ(safe_join("/games/title", "bin/app"), "/games/title/bin/app");
  // A root that ends in a separator does not get a second one.
  EXPECT_EQ(safe_join("/games/title/", "app"), "/games/title/app");
  // Both arguments are bad here, and the root's error is the one reported.
  EXPECT_EQ(safe_join("games/title", "../x").error(), InstallationError::RootInvalid);
  // Length 3 keeps the NUL in the root; without it the root would be "/g", which is absolute and
  // accepted.
  EXPECT_EQ(safe_join(std::string("/g\0", 3), "x").error(), InstallationError::RootInvalid);
  EXPECT_EQ(safe_join("/games/title", "../x").error(), kInvalid);
  // A release path cannot be joined to the installation's own manifest, even below a good root.
  EXPECT_EQ(safe_join("/games/title", ".kestrune/installed-manifest.json").error(), kInvalid);
}

}  // namespace
}  // namespace kestrune::installation
