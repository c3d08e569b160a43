#include "common/sha256.h"

#include <openssl/sha.h>

#include "common/text.h"

namespace kestrune {

// The low-level interface keeps the context on our side: no allocation per
// object and no provider lookup, which matters for thousands of small objects.
struct Sha256::State {
  SHA256_CTX ctx;
};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) { SHA256_Update(&state_->ctx, data, size); }

Sha256::Digest Sha256::finish() {
  Digest out{};
  SHA256_Final(out.data(), &state_->ctx);
  return out;
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string Sha256::finish_hex() {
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
