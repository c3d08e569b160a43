/*
 * Converts between bytes and padded base64, with decode accepting only text that encode could have
 * produced. Both work on groups of three bytes and four symbols through a 24-bit value. encode
 * looks symbols up in kAlphabet, and decode uses the inverse, kTable, computed at compile time.
 * Input that breaks a rule yields nullopt, never a partial result.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace kestrune::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol value of each byte, or -1. OpenSSL's decoder (EVP_DecodeBlock and
// the BIO filter) skips white space and tolerates missing padding and
// non-zero trailing bits, so it cannot serve where one text must mean one
// byte string.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Only the last two places can count as padding. An '=' elsewhere, as in "A=B=", maps to -1 in
    // kTable and is refused below.
    padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding places add six zero bits, so v keeps its 24-bit layout in a short last group.
      std::int8_t s = 0;
      if (j < symbols) {
        s = kTable[static_cast<unsigned char>(text[i + j])];
        if (s < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (symbols == 2) {
      // Two symbols carry 12 bits for one byte: "QQ==" gives 0x410000 and decodes to "A", while
      // "QR==" gives 0x411000 and is refused.
      if ((v & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
      break;
    }
    out += static_cast<char>((v >> 8) & 0xFF);
    if (symbols == 3) {
      // Three symbols carry 18 bits for two bytes, so the last two must be zero.
      if ((v & 0xFF) != 0) return std::nullopt;
      break;
    }
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace kestrune::base64
