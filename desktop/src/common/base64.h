// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/'), decoded
// strictly: the text's length is a multiple of four, '=' padding stands only
// where canonical encoding puts it, the unused low bits of the last symbol
// are zero, and no other character (white space included) is accepted. So
// every byte string has exactly one accepted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::base64 {

// The canonical, padded encoding of `bytes`.
std::string encode(std::string_view bytes);

// The bytes of a canonical encoding, or none for any other text.
std::optional<std::string> decode(std::string_view text);

}  // namespace kestrune::base64
