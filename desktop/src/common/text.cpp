/*
 * Reads, checks and writes UTF-8, trims whitespace, and turns bytes into hex or escaped text. One
 * decoder, scan_sequence, serves validation, lossy repair and next_code_point, and trimming and
 * the blank test build on the last of these. The two escaping functions share append_escaped.
 * Nothing is kept between calls; a reader's position belongs to its caller.
 */
#include "common/text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kestrune::text {
namespace {

// Length of a valid UTF-8 sequence starting at `pos`, or the length of the
// maximal invalid subpart (at least 1) with `valid` false.
std::size_t scan_sequence(std::string_view s, std::size_t pos, bool& valid, char32_t& cp) {
  // The caller must ensure pos is inside s.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    cp = b0;
    return 1;
  }
  std::size_t need = 0;
  // These bounds apply to the second byte only; later ones may be anything from 0x80 to 0xBF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // Refuses overlong forms: E0 9F BF would be U+07FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // Refuses surrogates: ED A0 80 would be U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    // Refuses values past U+10FFFF: F4 90 80 80 would be U+110000.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // The offending byte is not counted, so scanning resumes on it: in E2 41 only E2 is invalid
    // and the 'A' survives.
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  valid = true;
  return need + 1;
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(c));
  out += buf.data();
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, the bulk of any manifest, are passed eight bytes at a
    // time.
    std::uint64_t word = 0;
    if (bytes.size() - pos >= sizeof word) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      // A byte outside ASCII has its top bit set, so byte order does not matter.
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    bool valid = false;
    char32_t cp = 0;
    pos += scan_sequence(bytes, pos, valid, cp);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool valid = false;
    char32_t cp = 0;
    const std::size_t n = scan_sequence(bytes, pos, valid, cp);
    if (valid) {
      out.append(bytes.substr(pos, n));
    } else {
      // U+FFFD takes three bytes, so the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    pos += n;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t encode_utf8(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Returns nothing both at the end and on invalid bytes, and leaves pos unmoved in either case.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos) {
  if (pos >= utf8.size()) return std::nullopt;
  bool valid = false;
  char32_t cp = 0;
  const std::size_t n = scan_sequence(utf8, pos, valid, cp);
  if (!valid) return std::nullopt;
  pos += n;
  return cp;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    const auto cp = next_code_point(utf8, next);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < utf8.size()) {
    const auto cp = next_code_point(utf8, pos);
    // Since pos did not advance, going on would loop forever.
    if (!cp) {  // not valid UTF-8: keep everything that remains
      end = utf8.size();
      break;
    }
    // Moves only past non-whitespace, so inner gaps stay: " a b " sets end to 2, then 4, giving "a
    // b".
    if (!is_unicode_whitespace(*cp)) end = pos;
  }
  return utf8.substr(begin, end - begin);
}

// Invalid bytes survive trimming, so they count as not blank.
bool is_blank(std::string_view utf8) { return trim_unicode_whitespace(utf8).empty(); }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Unsigned, or bytes from 0x80 up could index before the table.
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string escape_controls(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Escaping the backslash keeps a real newline distinct from a typed backslash and n. Bytes
    // from 0x80 up pass unchanged, which preserves UTF-8.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      append_escaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string quote_for_diagnostic(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // The quote is escaped too, so the closing one stays unambiguous.
    if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F || c == '\\') {
      append_escaped(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrune::text
