/*
 * Checks the path helpers on spellings that differ only in repeated or trailing slashes and "."
 * pieces, and on the edges: "/", the empty path, bare names and "..". The helpers work on text
 * alone, so none of these paths has to exist.
 */
#include "platform/path_components.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(PathComponents, SplitsWithoutEmptyOrDotPieces) {
  EXPECT_EQ(split_path("/a/b/").components, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_path("//a/./b//").components, (std::vector<std::string_view>{"a", "b"}));
  // The ".." is kept: dropping it together with "a" would name another folder where "a" is a link.
  EXPECT_EQ(split_path("/a/../b").components, (std::vector<std::string_view>{"a", "..", "b"}));
  EXPECT_TRUE(split_path("/").components.empty());
  EXPECT_FALSE(split_path("a/b").absolute);
}

TEST(PathComponents, ParentAndLastComponent) {
  const struct {
    std::string_view path;
    std::optional<std::string> parent;
    std::optional<std::string_view> last;
  } cases[] = {
      {"/games/title/", "/games", "title"},
      {"/games/title", "/games", "title"},
      {"/title", "/", "title"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"file.json", "", "file.json"},
      {"/a/..", "/a", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
  }
  EXPECT_EQ(sibling_path("/a/b", "/x/C"), "/a/C");
  // The holder is "/", which already ends in a slash, so join_path adds none.
  EXPECT_EQ(sibling_path("/b", "C"), "/C");
  EXPECT_EQ(relative_path("/d//game/", "/d/game/a/./b"), "a/b");
  EXPECT_EQ(relative_path("/d/game", "/d/game"), std::nullopt);
  EXPECT_EQ(join_path("/a/", "b/c"), "/a/b/c");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_TRUE(same_components("/a//b/", "/a/b"));
  EXPECT_FALSE(same_components("/a/b", "/a/B"));
  EXPECT_FALSE(same_components("a/b", "/a/b"));
}

TEST(PathComponents, ComponentsBelowARootSpeltAnotherWay) {
  using Names = std::vector<std::string_view>;
  // Only a piece that is exactly "." is dropped, so ".kestrune" counts as a name.
  EXPECT_EQ(components_below("/d/./game/.kestrune", "/d/game/.kestrune/new/n1.bin"), (Names{"new", "n1.bin"}));
  EXPECT_EQ(components_below("/d//game//", "/d/game/x"), (Names{"x"}));
  EXPECT_EQ(components_below("/d/game", "/d/game"), std::nullopt);
  // A plain text prefix would match here, but "game" and "gamex" differ as components.
  EXPECT_EQ(components_below("/d/game", "/d/gamex/y"), std::nullopt);
  // The names match, but only the root is absolute.
  EXPECT_EQ(components_below("/d/game", "d/game/y"), std::nullopt);
}

// A ".." gives none wherever it stands, even at the end, while "..x" and ".x" are ordinary names.
// The empty path stays empty and does not become ".".
TEST(PathComponents, NormalizedPathHasOneSpelling) {
  const struct {
    std::string_view path;
    std::optional<std::string> normalized;
  } cases[] = {
      {"/games/title", "/games/title"},
      {"/games/./title", "/games/title"},
      {"//games//title//", "/games/title"},
      {"/./games/.", "/games"},
      {"/", "/"},
      {"//", "/"},
      {"games/./title/", "games/title"},
      {"", ""},
      {"/games/../title", std::nullopt},
      {"/games/title/..", std::nullopt},
      {"/games/..x/.x", "/games/..x/.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_path(c.path), c.normalized) << c.path;
}

}  // namespace
}  // namespace kestrune::platform
