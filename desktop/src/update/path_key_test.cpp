#include "update/path_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/file_record.h"
#include "common/sha256.h"

namespace kestrune::update {
namespace {

TEST(PathKey, LowerCasesFullyWithFinalSigmaAndDottedCapitalI) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"Data/Level.pak", "data/level.pak", true},
      // ΟΔΟΣ and οδος (final sigma) are one name; οδοσ (medial sigma) another.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", false},
      // Inside a word the capital sigma is a medial one: ΟΔΟΣΑ and οδοσα.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83\xCE\xB1", true},
      // A folder name ends a word: ΟΔΟΣ/x is οδος/x.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/x", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/x", true},
      // U+0130 becomes i and a combining dot above, not a plain i.
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", true},
      {"\xC4\xB0stanbul", "istanbul", false},
      // No normalisation: a precomposed and a decomposed letter differ.
      {"\xC3\xA9", "e\xCC\x81", false},
      {"\xE1\xBA\x9E.txt", "\xC3\x9F.txt", true},  // capital sharp s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(path_key("\xC4\xB0"), "i\xCC\x87");
}

TEST(PathKey, OrdersByKeyBytesShorterFirstAndSortsStably) {
  EXPECT_TRUE(path_lowercase_less("a", "B"));  // by key: "a" < "b"
  EXPECT_FALSE(path_lowercase_less("B", "a"));
  EXPECT_TRUE(path_lowercase_less("data", "Data/x"));
  EXPECT_FALSE(path_lowercase_less("Data", "data"));  // equal keys are not less
  EXPECT_FALSE(path_lowercase_less("data", "Data"));
  EXPECT_TRUE(path_lowercase_less("z", "\xC3\xA4"));  // UTF-8 bytes above ASCII

  std::vector<std::string> paths = {"b/2", "B/1", "a", "A", "\xC3\x84", "b/10"};
  sort_by_path_key(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "A", "B/1", "b/10", "b/2", "\xC3\x84"}));
}

TEST(PathKey, IndexesRefuseOrReplaceARepeatedKey) {
  const std::vector<FileRecord> files = {
      {"Maps/A.bin", "00000000-0000-4000-8000-000000000001", Sha256::digest("x"), 1},
      {"other", "00000000-0000-4000-8000-000000000002", Sha256::digest("y"), 2},
      {"maps/a.bin", "00000000-0000-4000-8000-000000000003", Sha256::digest("z"), 3}};
  const std::span<const FileRecord> all(files);
  EXPECT_EQ(index_entries_by_path(all).error(), UpdateError(UpdateError::Kind::ManifestPathCollision));
  const auto first_two = index_entries_by_path(all.first(2));
  ASSERT_TRUE(first_two);
  EXPECT_EQ(first_two->find("maps/a.bin"), 0u);
  EXPECT_EQ(first_two->find("Maps/A.bin"), std::nullopt);  // keys, not paths

  // Moved out of the function and again: the views stay valid.
  PathIndex later_wins = index_by_lowercase_path(all);
  const PathIndex moved = std::move(later_wins);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.find("maps/a.bin"), 2u);
  EXPECT_EQ(moved.find("other"), 1u);
}

}  // namespace
}  // namespace kestrune::update
