#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune::uuid {
namespace {

TEST(UuidV4Text, AcceptsEveryStandardFormOfVersion4) {
  struct Row {
    std::string_view text;
    bool v4;
  };
  const Row rows[] = {
      {"7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", true},
      {"7D444840-9DC0-41A7-B3C6-C2B2B5F3D4A1", true},
      {"7d4448409dc041a7b3c6c2b2b5f3d4a1", true},
      {"{7D444840-9DC0-41A7-B3C6-C2B2B5F3D4A1}", true},
      {"urn:uuid:7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", true},
      {"7d444840-9dc0-41a7-03c6-c2b2b5f3d4a1", true},   // non-standard variant still passes
      {"7d444840-9dc0-11a7-b3c6-c2b2b5f3d4a1", false},  // version 1
      {"7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a", false},   // short
      {"7d444840-9dc041a7-b3c6-c2b2b5f3d4a1-", false},  // hyphens misplaced
      {"{7d4448409dc041a7b3c6c2b2b5f3d4a1}", false},    // braces need the hyphenated form
      {"URN:UUID:7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", false},
      {" 7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", false},
      {"7g444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_v4_text(row.text), row.v4) << row.text;
}

TEST(UuidV4Text, FreshIdentifiersAreLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_v4_text(*id));
    EXPECT_EQ(id->size(), 36u);
    for (char c : *id) EXPECT_FALSE(c >= 'A' && c <= 'F');
    EXPECT_EQ((*id)[19] == '8' || (*id)[19] == '9' || (*id)[19] == 'a' || (*id)[19] == 'b', true);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kestrune::uuid
