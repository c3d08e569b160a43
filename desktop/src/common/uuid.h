// Identifiers exchanged with the store are version-4 UUID texts. They are
// checked but never rewritten: the text the store sent is the identifier.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kestrune::uuid {

using Bytes = std::array<std::uint8_t, 16>;

namespace detail {

// Where the 32 digits stand in the hyphenated 8-4-4-4-12 form.
inline constexpr std::array<std::uint8_t, 32> kHyphenatedPlaces = [] {
  std::array<std::uint8_t, 32> places{};
  std::uint8_t at = 0;
  for (std::uint8_t& place : places) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    place = at++;
  }
  return places;
}();

// 32 hexadecimal digits, between the hyphens of the 8-4-4-4-12 form when
// `hyphenated`.
constexpr std::optional<Bytes> parse_digits(std::string_view text, bool hyphenated) {
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) return std::nullopt;
  Bytes out{};
  std::uint8_t marks = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t high = text::hex_digit(text[hyphenated ? kHyphenatedPlaces[2 * i] : 2 * i]);
    const std::uint8_t low = text::hex_digit(text[hyphenated ? kHyphenatedPlaces[2 * i + 1] : 2 * i + 1]);
    marks |= high | low;
    out[i] = text::hex_byte(high, low);
  }
  if ((marks & text::kNotHexDigit) != 0) return std::nullopt;
  return out;
}

}  // namespace detail

// Parses the four standard text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, and that form behind "urn:uuid:".
// Digits may be of either letter case. libuuid reads only the hyphenated
// form, hence this small parser.
constexpr std::optional<Bytes> parse(std::string_view text) {
  switch (text.size()) {
    case 32: return detail::parse_digits(text, false);
    case 36: return detail::parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return detail::parse_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return detail::parse_digits(text.substr(9), true);
    default: return std::nullopt;
  }
}

// A text that parses and whose version nibble is 4; the variant is not
// looked at.
constexpr bool is_v4_text(std::string_view text) {
  const auto bytes = parse(text);
  return bytes && ((*bytes)[6] >> 4) == 4;
}

// A fresh random version-4 UUID in lower-case hyphenated form; none when the
// system's random generator fails.
std::optional<std::string> new_v4();

}  // namespace kestrune::uuid
