#include "common/text.h"

#include <gtest/gtest.h>

namespace kestrune::text {
namespace {

TEST(Utf8, ValidationTable) {
  struct Row {
    std::string_view bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\x81"
       "B",
       true},                       // ÁB
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\xFF", false},
      // Around and across runs of eight ASCII bytes.
      {"abcdefgh\xC3\x81", true},
      {"abcdefg\xE2\x82\xAC", true},  // a sequence across the eighth byte
      {"abcdefgh12345678\xFF", false},
      {"abcdefgh12345678\xE2\x82", false},
      {"\xC3\x81"
       "abcdefgh\xF4\x90\x80\x80",
       false},
      {"abcdefghabcdefgh\xC0\xAF"
       "abcdefgh",
       false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << quote_for_diagnostic(row.bytes);
}

TEST(Utf8, LossyDecodeReplacesEachInvalidSequence) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_lossy("\xC3\x81"), "\xC3\x81");
}

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterButNotBom) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0"
                                    "x"
                                    "\xE3\x80\x80"),
            "x");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85"
                                    "x"
                                    "\xE2\x80\xA8"),
            "x");  // NEL, line separator
  EXPECT_TRUE(is_blank("\xC2\xA0\xC2\xA0"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));  // U+FEFF is not white space
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not either
}

TEST(Diagnostics, QuotedValuesCannotBreakALine) {
  EXPECT_EQ(quote_for_diagnostic("C:\\x\"y\n"), "\"C:\\\\x\\\"y\\n\"");
  EXPECT_EQ(quote_for_diagnostic(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(quote_for_diagnostic("\x1b[31m"), "\"\\u{1b}[31m\"");
  EXPECT_EQ(escape_controls("line\nforged"), "line\\nforged");
}

}  // namespace
}  // namespace kestrune::text
