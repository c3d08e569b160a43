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

// Parses the four standard text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, and that form behind "urn:uuid:".
// Digits may be of either letter case. libuuid reads only the hyphenated
// form, hence this small parser.
std::optional<Bytes> parse(std::string_view text);

// A text that parses and whose version nibble is 4; the variant is not
// looked at.
bool is_v4_text(std::string_view text);

// A fresh random version-4 UUID in lower-case hyphenated form; none when the
// system's random generator fails.
std::optional<std::string> new_v4();

}  // namespace kestrune::uuid
