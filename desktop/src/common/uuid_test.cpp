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

TEST(UuidParse, ReadsEveryDigitAndRefusesEveryOtherByte) {
  const std::string text = "0123abcd-ef45-4789-8bcd-ef0123456789";
  const Bytes expected{0x01, 0x23, 0xab, 0xcd, 0xef, 0x45, 0x47, 0x89,
                       0x8b, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(parse(text), expected);
  EXPECT_EQ(parse("0123ABCD-EF45-4789-8BCD-EF0123456789"), expected);
  EXPECT_EQ(parse("0123abcdef4547898bcdef0123456789"), expected);
  // Each byte next to the digits' ranges, and one above ASCII, refused at
  // the first and last digits and on each side of a hyphen; a hyphen where
  // a digit stands, and a digit where a hyphen stands.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', '-', '\0', '\x80'}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{9}, std::size_t{35}}) {
      std::string bad = text;
      bad[at] = c;
      EXPECT_EQ(parse(bad), std::nullopt) << static_cast<int>(c) << " at " << at;
    }
  }
  for (const std::size_t hyphen : {std::size_t{8}, std::size_t{13}, std::size_t{18}, std::size_t{23}}) {
    std::string bad = text;
    bad[hyphen] = '0';
    EXPECT_EQ(parse(bad), std::nullopt) << hyphen;
  }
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
