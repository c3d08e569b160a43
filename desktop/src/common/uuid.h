// Identifiers exchanged with the store are version-4 UUID texts. They are
// checked but never rewritten: the text the store sent is the identifier.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::uuid {

using Bytes = std::array<std::uint8_t, 16>;

namespace detail {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, skipping the hyphens of the 8-4-4-4-12 form when
// `hyphenated`.
constexpr std::optional<Bytes> parse_digits(std::string_view text, bool hyphenated) {
  Bytes out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    int nibbles[2] = {};
    for (int& nibble : nibbles) {
      if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
        if (text[at] != '-') return std::nullopt;
        ++at;
      }
      nibble = hex_value(text[at++]);
      if (nibble < 0) return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>((nibbles[0] << 4) | nibbles[1]);
  }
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
