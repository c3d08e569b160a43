/*
 * Spells the 32 bytes as 64 digits, high half first.
 */
#include "common/sha256_digest.h"

namespace kestrune {

std::string Sha256Digest::hex() const {
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

}  // namespace kestrune
