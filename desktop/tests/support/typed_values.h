// Fixtures for the checked id and digest types: texts a test makes up at run
// time, checked like any other (a text that is not one stops the test).
#pragma once

#include <cstdlib>
#include <string_view>

#include "common/ids.h"
#include "common/sha256.h"
#include "common/sha256_digest.h"

namespace kestrune::testing {

template <typename Id>
Id checked_id(std::string_view text) {
  const auto id = Id::from_text(text);
  if (!id) std::abort();
  return *id;
}

inline SessionId session_id(std::string_view text) { return checked_id<SessionId>(text); }
inline ObjectId object_id(std::string_view text) { return checked_id<ObjectId>(text); }
inline ReleaseId release_id(std::string_view text) { return checked_id<ReleaseId>(text); }
inline EditionId edition_id(std::string_view text) { return checked_id<EditionId>(text); }

// 64 lower-case hexadecimal digits.
inline Sha256Digest digest(std::string_view hex) {
  const auto value = Sha256Digest::from_hex(hex);
  if (!value) std::abort();
  return *value;
}

// The digest of `bytes`.
inline Sha256Digest digest_of(std::string_view bytes) { return Sha256::digest(bytes); }

// Another digest: `d` with its first byte changed.
inline Sha256Digest flipped(const Sha256Digest& d) {
  Sha256Digest::Bytes bytes = d.bytes();
  bytes[0] ^= 0x01;
  return bytes;
}

}  // namespace kestrune::testing
