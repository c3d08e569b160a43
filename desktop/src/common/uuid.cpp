#include "common/uuid.h"

#include <openssl/rand.h>

#include <cstdio>

namespace kestrune::uuid {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> parse_digits(std::string_view digits) {
  Bytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::optional<Bytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
    } else {
      digits += text[i];
    }
  }
  return parse_digits(digits);
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text);
    case 36: return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

bool is_v4_text(std::string_view text) {
  const auto bytes = parse(text);
  return bytes && ((*bytes)[6] >> 4) == 4;
}

std::optional<std::string> new_v4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(buf, 36);
}

}  // namespace kestrune::uuid
