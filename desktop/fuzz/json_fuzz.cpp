// The strict JSON reader: tokenising any bytes, and reading records of every
// member kind from the tokens.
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
  static constexpr auto members =
      std::tuple{json::member("text", &Leaf::text), json::member("count", &Leaf::count),
                 json::member("small", &Leaf::small), json::member("flag", &Leaf::flag)};
};

template <>
struct kestrune::json::Record<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto members =
      std::tuple{json::member("note", &Tree::note), json::member("labels", &Tree::labels),
                 json::member("leaves", &Tree::leaves), json::member("first", &Tree::first)};
};

namespace {

using kestrune::json::Document;
using kestrune::json::TokenKind;

// Every container's begin token names its own end token, keys stand only
// directly inside objects and alternate with values, and the document is
// exactly one value.
void check_structure(const Document& doc) {
  std::vector<std::size_t> open;
  bool expect_key = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto& t = doc.token(i);
    const bool in_object = !open.empty() && doc.token(open.back()).kind == TokenKind::BeginObject;
    if (t.kind == TokenKind::EndObject || t.kind == TokenKind::EndArray) {
      FUZZ_CHECK(!open.empty());
      const auto& begin = doc.token(open.back());
      FUZZ_CHECK(begin.value == i);
      FUZZ_CHECK((begin.kind == TokenKind::BeginObject) == (t.kind == TokenKind::EndObject));
      FUZZ_CHECK(t.kind == TokenKind::EndArray || expect_key);
      open.pop_back();
      expect_key = !open.empty() && doc.token(open.back()).kind == TokenKind::BeginObject;
      continue;
    }
    FUZZ_CHECK((t.kind == TokenKind::Key) == (in_object && expect_key));
    if (t.kind == TokenKind::Key) {
      expect_key = false;
      continue;
    }
    FUZZ_CHECK(!open.empty() || i == 0);
    (void)kestrune::json::describe(doc, i);
    if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) {
      open.push_back(i);
      expect_key = t.kind == TokenKind::BeginObject;
    } else {
      expect_key = in_object;
    }
  }
  FUZZ_CHECK(open.empty());
  FUZZ_CHECK(doc.skip(0) == doc.size());
}

template <typename T>
void read_and_round_trip(const Document& doc) {
  auto value = kestrune::json::read_at<T>(doc, 0);
  if (!value) return;
  // Decoded strings are always UTF-8, so every value read can be written,
  // and what is written reads back as the same value (compared through its
  // written form, which lists every member).
  const auto text = kestrune::json::write(*value);
  FUZZ_CHECK(text.has_value());
  auto again = kestrune::json::read<T>(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kestrune::json::write(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::as_text(data, size);
  const auto unlimited = Document::parse(text);
  const auto limited = Document::parse(text, {.max_depth = 16});
  // A depth limit only ever refuses more.
  FUZZ_CHECK(!limited || unlimited);
  if (!unlimited) return 0;
  if (limited) FUZZ_CHECK(limited->size() == unlimited->size());
  check_structure(*unlimited);
  read_and_round_trip<Tree>(*unlimited);
  read_and_round_trip<std::vector<Leaf>>(*unlimited);
  read_and_round_trip<kestrune::ManifestWire>(*unlimited);
  read_and_round_trip<kestrune::AuthorizationResponse>(*unlimited);
  read_and_round_trip<kestrune::ErrorEnvelope>(*unlimited);
  read_and_round_trip<std::uint64_t>(*unlimited);
  read_and_round_trip<bool>(*unlimited);
  return 0;
}
