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
    const auto located = lookup.locate(root, c.relative);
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

}  // namespace
}  // namespace kestrune::update
