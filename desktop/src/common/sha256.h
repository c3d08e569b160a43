// SHA-256 (FIPS 180-4), one context per object, fed as bytes arrive.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the computation; the context may not be fed afterwards.
  Digest finish();
  std::string finish_hex();

  static Digest digest(std::string_view bytes);
  // 64 lower-case hexadecimal digits.
  static std::string hex(std::string_view bytes);

 private:
  // The context itself (OpenSSL's SHA256_CTX), held in place: setting up a
  // hash allocates nothing, which matters for thousands of small files.
  std::array<std::uint64_t, 14> state_;
};

}  // namespace kestrune
