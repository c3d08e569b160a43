/*
 * Draws sixteen random bytes and prints them as a hyphenated version-4 UUID text.
 */
#include "common/uuid.h"

#include <openssl/rand.h>

#include <cstdio>

namespace kestrune::uuid {

std::optional<std::string> new_v4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::nullopt;
  // Bits are overwritten, not redrawn: byte 6 0xAB becomes 0x4B, byte 8 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(buf, 36);
}

}  // namespace kestrune::uuid
