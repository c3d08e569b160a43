/*
 * Lower-cases UTF-8 text by decoding it to code points and mapping each by the first rule that
 * fits: ASCII, capital sigma, the special table, then the runs of simple mappings. Text that is
 * all ASCII skips the decoding. The range lookups are binary searches, so their tables must be
 * sorted by `first` and must not overlap.
 */
#include "common/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace kestrune::text {
namespace {

// Covers first, first + step and so on up to last. A run from U+0100 with step 2 and delta 1 takes
// U+0102 to U+0103 and leaves U+0101 alone.
struct LowerRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t step;
  std::int32_t delta;
};

// Only the first `length` entries of `lower` are written out.
struct LowerSpecial {
  std::uint32_t code_point;
  std::uint32_t length;
  std::uint32_t lower[3];
};

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "common/unicode_case_data.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // This finds the first range that starts after c, so only the one before it can hold c; the
  // table's beginning means that c lies below them all.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

char32_t simple_lower(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& run = *std::prev(it);
  if (c > run.last || (c - run.first) % run.step != 0) return c;
  // Signed 64-bit arithmetic, because a delta can be negative: the Kelvin sign U+212A goes down to
  // U+006B.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, text::encode_utf8(c, bytes));
}

// A capital sigma is word-final when a cased letter comes before it and none
// after it, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& text, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(text[j - 1])) --j;
  if (j == 0 || !is_cased(text[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < text.size() && is_case_ignorable(text[k])) ++k;
  return k == text.size() || !is_cased(text[k]);
}

}  // namespace

std::optional<std::string> to_unicode_lowercase_owned(std::string&& utf8) {
  // Other text cannot be changed in place, as its length may change: U+0130 takes two bytes and
  // its lower case three.
  if (!is_ascii(utf8)) return to_unicode_lowercase(std::string_view(utf8));
  for (char& c : utf8) c = ascii_lower(c);
  return std::move(utf8);
}

std::optional<std::string> to_unicode_lowercase(std::string_view utf8) {
  // Plain ASCII, the usual release path, needs neither the tables nor the
  // look-around of the final-sigma rule.
  if (is_ascii(utf8)) {
    return ascii_lowercase(utf8);
  }
  std::vector<char32_t> code_points;
  code_points.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = next_code_point(utf8, pos);
    // As `pos` is still inside the text, no value here means an invalid sequence, not the end.
    if (!c) return std::nullopt;
    code_points.push_back(*c);
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      continue;
    }
    // Sigma needs its neighbours, which is why the whole text was decoded before any mapping.
    if (c == kCapitalSigma) {
      append_utf8(out, is_final_sigma(code_points, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    const auto* special = std::find_if(std::begin(kLowerSpecial), std::end(kLowerSpecial),
                                       [c](const LowerSpecial& s) { return s.code_point == c; });
    if (special != std::end(kLowerSpecial)) {
      for (std::uint32_t k = 0; k < special->length; ++k) append_utf8(out, special->lower[k]);
      continue;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

}  // namespace kestrune::text
