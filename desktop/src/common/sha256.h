// SHA-256 (FIPS 180-4), one context per object, fed as bytes arrive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the computation; the context may not be fed afterwards.
  Digest finish();
  std::string finish_hex();

  static Digest digest(std::string_view bytes);
  // 64 lower-case hexadecimal digits.
  static std::string hex(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrune
