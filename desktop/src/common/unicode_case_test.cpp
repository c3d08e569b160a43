#include "common/unicode_case.h"

#include <gtest/gtest.h>

namespace kestrune::text {
namespace {

TEST(UnicodeLowercase, MapsFullyIncludingSpecialAndFinalSigma) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Data/MAP.BIN", "data/map.bin"},
      {"\xC3\x84rger", "\xC3\xA4rger"},                  // Ä -> ä
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},           // İ -> i + U+0307
      {"\xC3\x9F", "\xC3\x9F"},                          // ß stays (no lower mapping)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                      // ẞ -> ß
      {"\xC4\x80\xC4\x82", "\xC4\x81\xC4\x83"},          // Ā Ă (every other code point)
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},          // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},          // ΣΟ: not final
      {"\xCE\xA3", "\xCF\x83"},                          // Σ alone: not final
      {"\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCF\x83.txt"},  // '.' is case-ignorable, 't' cased
      {"\xCE\x9F\xCE\xA3/x", "\xCE\xBF\xCF\x82/x"},      // '/' ends the word
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret U+10400 -> U+10428
      {"\xE2\x84\xAA", "k"},                             // Kelvin sign -> k
      {"plain-ascii_123", "plain-ascii_123"},
      {"Data/MAP.Bin", "data/map.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_unicode_lowercase(c.in), std::string(c.out)) << c.in;
    EXPECT_EQ(to_unicode_lowercase_owned(std::string(c.in)), std::string(c.out)) << c.in;
  }
  EXPECT_EQ(to_unicode_lowercase("\xFF"), std::nullopt);
  EXPECT_EQ(to_unicode_lowercase_owned("\xFF"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::text
