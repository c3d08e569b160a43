// The strict JSON reader: reading records of every member kind from any
// bytes.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "download_api/wire.h"
#include "fuzz_target.h"

namespace {

struct Leaf {
  std::string text;
  std::uint64_t count = 0;
  std::uint8_t small = 0;
  bool flag = false;
};

struct Tree {
  std::optional<std::string> note;
  kestrune::json::StringMap labels;
  std::vector<Leaf> leaves;
  Leaf first;
};

}  // namespace

template <>
struct kestrune::json::Record<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto members = std::tuple{json::member("text", &Leaf::text), json::member("count", &Leaf::count),
                                             json::member("small", &Leaf::small),
                                             json::member("flag", &Leaf::flag)};
};

template <>
struct kestrune::json::Record<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto members = std::tuple{
      json::member("note", &Tree::note), json::member("labels", &Tree::labels),
      json::member("leaves", &Tree::leaves), json::member("first", &Tree::first)};
};

namespace {

// Reads the text as a T, with and without a depth limit, and writes back
// what was read. Returns whether the text was refused as JSON, which must
// not depend on the record it was read as.
template <typename T>
std::optional<bool> read_and_round_trip(std::string_view text) {
  auto value = kestrune::json::read<T>(text);
  auto limited = kestrune::json::read<T>(text, {.max_depth = 16});
  // A depth limit only ever refuses more, and never changes what is read.
  FUZZ_CHECK(!limited || value);
  if (limited) FUZZ_CHECK(kestrune::json::write(*limited) == kestrune::json::write(*value));
  if (!value) return value.error().syntax;
  // Decoded strings are always UTF-8, so every value read can be written,
  // and what is written reads back as the same value (compared through its
  // written form, which lists every member).
  const auto text_written = kestrune::json::write(*value);
  FUZZ_CHECK(text_written.has_value());
  auto again = kestrune::json::read<T>(*text_written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kestrune::json::write(*again) == text_written);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::as_text(data, size);
  const std::optional<bool> refused[] = {
      read_and_round_trip<Tree>(text),
      read_and_round_trip<std::vector<Leaf>>(text),
      read_and_round_trip<kestrune::download_api::ManifestWire>(text),
      read_and_round_trip<kestrune::download_api::AuthorizationResponse>(text),
      read_and_round_trip<kestrune::download_api::ErrorEnvelope>(text),
      read_and_round_trip<std::uint64_t>(text),
      read_and_round_trip<bool>(text),
  };
  for (const auto& r : refused) FUZZ_CHECK(r == refused[0]);
  return 0;
}
