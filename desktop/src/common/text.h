// Small text rules shared by every module: UTF-8, Unicode white space,
// hexadecimal digits and the quoting of values in diagnostic lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD the
// way a lossy decoder does (maximal subparts, as the Unicode standard
// recommends).
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property (which does not include U+FEFF).
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view utf8);

// True when the text holds nothing but Unicode white space (or nothing).
bool is_blank(std::string_view utf8);

// ASCII letter case only; every other byte is kept as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// A byte read as a hexadecimal digit: its value in the low four bits, with
// kUpperHexDigit for an upper-case letter and kNotHexDigit for a byte that
// is no digit. A table, not tests of ranges: the digits of ids and digests
// are random, and the tests' branches would go the wrong way on about every
// other digit, of the hundred or so a file's record holds.
inline constexpr std::uint8_t kUpperHexDigit = 0x10;
inline constexpr std::uint8_t kNotHexDigit = 0x80;
inline constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  digits.fill(kNotHexDigit);
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<std::uint8_t>(kUpperHexDigit | (c - 'A' + 10));
  return digits;
}();
constexpr std::uint8_t hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }
// The byte that two digits read by hex_digit spell, their marks aside.
constexpr std::uint8_t hex_byte(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint8_t>(((high & 0x0F) << 4) | (low & 0x0F));
}

// Lower-case hexadecimal form of bytes.
std::string to_lower_hex(std::string_view bytes);

// Decodes the next code point of valid UTF-8 starting at `pos`, advancing
// `pos`. Returns nullopt at the end or on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos);

// Writes the UTF-8 bytes of code point `c` (at most U+10FFFF) to `out` and
// returns their count.
std::size_t encode_utf8(char32_t c, char (&out)[4]);

// Writes a value for a diagnostic line: between double quotes, with
// backslashes, quotes and control characters escaped, so that no outside text
// can break or forge a line.
std::string quote_for_diagnostic(std::string_view value);

// Escapes control characters (and backslashes) without adding quotes, for
// store-supplied text inside diagnostic lines.
std::string escape_controls(std::string_view value);

}  // namespace kestrune::text
