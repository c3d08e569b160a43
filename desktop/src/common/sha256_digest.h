// A SHA-256 digest: held as its 32 bytes, read and written as 64 lower-case
// hexadecimal digits (the only spelling the program accepts, so the text
// written back is always the text that was read).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/text.h"

namespace kestrune {

class Sha256Digest {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // The zero digest: what a record holds before it is filled.
  constexpr Sha256Digest() = default;
  // The digest of bytes just hashed: any 32 bytes are one.
  constexpr Sha256Digest(const Bytes& bytes) : bytes_(bytes) {}

  // A literal checked when the program is compiled (constants and test
  // fixtures).
  template <std::size_t N>
  consteval Sha256Digest(const char (&literal)[N]) {
    const auto digest = from_hex(std::string_view(literal, N - 1));
    if (!digest) throw "not 64 lower-case hexadecimal digits";
    bytes_ = digest->bytes_;
  }

  // The one check of a digest's text.
  static constexpr std::optional<Sha256Digest> from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Bytes bytes{};
    std::uint8_t marks = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint8_t high = text::hex_digit(text[2 * i]);
      const std::uint8_t low = text::hex_digit(text[2 * i + 1]);
      marks |= high | low;
      bytes[i] = text::hex_byte(high, low);
    }
    if ((marks & (text::kUpperHexDigit | text::kNotHexDigit)) != 0) return std::nullopt;
    return Sha256Digest(bytes);
  }

  const Bytes& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string hex() const;

  friend constexpr bool operator==(const Sha256Digest&, const Sha256Digest&) = default;
  friend constexpr auto operator<=>(const Sha256Digest&, const Sha256Digest&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kestrune

template <>
struct kestrune::json::TextValue<kestrune::Sha256Digest> {
  static constexpr std::string_view expected = "64 lower-case hexadecimal digits";
  static std::optional<Sha256Digest> from_text(std::string_view text) { return Sha256Digest::from_hex(text); }
  static std::string text(const Sha256Digest& value) { return value.hex(); }
};

template <>
struct std::hash<kestrune::Sha256Digest> {
  // The bytes of a digest are already uniformly spread.
  std::size_t operator()(const kestrune::Sha256Digest& digest) const noexcept {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) value = (value << 8) | digest.bytes()[i];
    return value;
  }
};
