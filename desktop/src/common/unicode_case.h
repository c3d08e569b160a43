// The full Unicode lower-case mapping, for case-insensitive comparison keys
// (two release paths that differ only in letter case name one file on a
// case-insensitive volume).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::text {

// True when every byte is below 0x80: text whose lower case is its ASCII
// lower case, no table needed.
constexpr bool is_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Lower-cases valid UTF-8 text with the full mapping: one-to-many mappings
// (U+0130 becomes "i" and a combining dot) and the final-sigma rule (a
// capital sigma that ends a word becomes U+03C2). None for invalid UTF-8.
std::optional<std::string> to_unicode_lowercase(std::string_view utf8);
// The same, lower-casing plain ASCII in the text's own buffer (no copy).
std::optional<std::string> to_unicode_lowercase_owned(std::string&& utf8);

}  // namespace kestrune::text
