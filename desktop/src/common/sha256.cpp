/*
 * Computes SHA-256 by driving OpenSSL's context, which sits in the object's own word array and is
 * reached by a cast. The constructor prepares it, update may then run any number of times, and
 * finish closes it. The hex form and the static one-shot helpers run through those same steps.
 */
#include "common/sha256.h"

#include <openssl/sha.h>

#include "common/text.h"

namespace kestrune {

namespace {

// The low-level interface keeps the context on our side: no allocation per
// object and no provider lookup.
static_assert(sizeof(SHA256_CTX) <= sizeof(std::array<std::uint64_t, 14>));
// Size and alignment must both hold, or the casts below would give OpenSSL unfit storage.
static_assert(alignof(SHA256_CTX) <= alignof(std::uint64_t));

}  // namespace

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

Sha256::Sha256() : state_{} { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_.data())); }

void Sha256::update(const void* data, std::size_t size) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_.data()), data, size);
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_.data()));
  return out;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string Sha256::finish_hex() {
  // Ends the computation as finish does, so an object gives one or the other.
  const Digest d = finish();
  return text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256::Digest Sha256::digest(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string Sha256::hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace kestrune
