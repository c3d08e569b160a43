/*
 * Runs CaseLookup against real folders in a temporary tree, where a path component is matched by
 * its exact spelling first and otherwise by a key that ignores letter case. One lookup object
 * answers several calls in a row, so the tests also cover what it keeps between them. After the
 * disk changes, created and removed must be called before the next locate, or the lookup may
 * answer from folders it saw earlier.
 */
#include "update/case_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"

namespace kestrune::update {
namespace {

TEST(CaseLookup, FindsEachComponentByItsExactNameElseByItsKey) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string root = tmp.str();
  // data2 beside DATA2 and Twice beside TWICE need a case-sensitive file system. The last folder's
  // name is non-ASCII UTF-8; the last case asks for it with different bytes, so the key has to
  // fold more than ASCII letters.
  testing::write_tree(root, {{"Data/Level.pak", "x"},
                             {"data2/a", "x"},
                             {"DATA2/b", "x"},
                             {"Twice/f", "x"},
                             {"TWICE/g", "x"},
                             {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/f", "x"}});
  CaseLookup lookup(env);
  const struct {
    std::string relative;
    std::optional<LocatedPath> expected;  // none: ambiguous
  } cases[] = {
      {"Data/Level.pak", LocatedPath{root + "/Data/Level.pak", true}},
      {"data/level.PAK", LocatedPath{root + "/Data/Level.pak", true}},
      {"data/new/file", LocatedPath{root + "/Data/new/file", false}},
      {"Missing/Thing", LocatedPath{root + "/Missing/Thing", false}},
      // The exact name wins over another spelling of the same key.
      {"data2/a", LocatedPath{root + "/data2/a", true}},
      {"DATA2/b", LocatedPath{root + "/DATA2/b", true}},
      {"twice/f", std::nullopt},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/f", LocatedPath{root + "/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/f", true}},
  };
  for (const auto& c : cases) {
    // A missing component does not fail the lookup: for data/new/file, data becomes Data, the rest
    // is kept as asked, and present is false.
    const auto located = lookup.locate(root, c.relative);
    // twice/f matches neither folder exactly and both by key, so it is ambiguous even though only
    // Twice holds an f.
    if (!c.expected) {
      ASSERT_FALSE(located) << c.relative;
      EXPECT_EQ(located.error(), LookupFailure::Ambiguous);
      continue;
    }
    ASSERT_TRUE(located) << c.relative;
    EXPECT_EQ(located->path, c.expected->path) << c.relative;
    EXPECT_EQ(located->present, c.expected->present) << c.relative;
  }

  // A folder made after its parent was listed is found once it is told.
  std::filesystem::create_directories(tmp / "Data" / "Later");
  testing::write_tree(root, {{"Data/Later/x", "x"}});
  lookup.created(root + "/Data/Later");
  EXPECT_EQ(lookup.locate(root, "data/later/X")->path, root + "/Data/Later/x");
}

// Folders found on the way to one path serve the next ones until the
// lookup is told that they are gone.
TEST(CaseLookup, AFolderToldGoneIsLookedForAgain) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string root = tmp.str();
  testing::write_tree(root, {{"Data/Sub/a", "x"}});
  CaseLookup lookup(env);
  EXPECT_EQ(lookup.locate(root, "data/sub/a")->path, root + "/Data/Sub/a");
  const auto missing = lookup.locate(root, "Data/Sub/b");
  EXPECT_EQ(missing->path, root + "/Data/Sub/b");
  EXPECT_FALSE(missing->present);

  std::filesystem::rename(tmp / "Data", tmp / "DATA");
  // A rename is told as two events. With Data gone there is no exact match any more, so the same
  // request now reaches DATA through the key.
  lookup.removed(root + "/Data");
  lookup.created(root + "/DATA");
  const auto moved = lookup.locate(root, "Data/Sub/a");
  EXPECT_EQ(moved->path, root + "/DATA/Sub/a");
  EXPECT_TRUE(moved->present);
}

}  // namespace
}  // namespace kestrune::update
