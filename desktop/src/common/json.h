// Strict JSON records.
//
// Every record the program reads (store answers, its own documents) follows
// one set of rules: members in any order, exact names, every declared member
// exactly once, undeclared members skipped however deep, strings only for
// text, plain integer literals within the member's width, and the same record
// accepted as an array of its values in declaration order. nlohmann-json's
// DOM keeps the last of two duplicate keys and accepts a byte-order mark, so
// the text is tokenised through its SAX interface (which nests without
// recursion) and the rules are applied here, over the tokens.
//
// Records are described once, by a specialisation of `Record<T>`:
//
//   template <> struct json::Record<ObjectRef> {
//     static constexpr std::string_view name = "ObjectRef";
//     static constexpr auto members = std::tuple{
//         json::member("storageObjectId", &ObjectRef::storageObjectId),
//         json::member("sha256", &ObjectRef::sha256),
//         json::member("sizeBytes", &ObjectRef::sizeBytes)};
//   };
//
// and the same description drives `json::read<T>` and `json::write(record)`,
// which emits the members in declaration order as compact JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune::json {

// A reading failure: the reader's description of the fault. It names the
// record ("struct SessionWire"), the member, and what was expected; it only
// ever reaches diagnostic lines.
struct Error {
  std::string message;
};

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Unsigned,  // a non-negative integer literal that fits 64 bits
  Negative,  // a negative integer literal
  Float,     // a number with a fraction or exponent, or beyond 64 bits
  True,
  False,
  Null,
};

struct Token {
  TokenKind kind;
  std::uint32_t length = 0;  // Key, String: byte length of the decoded text
  // Key, String: offset in the document's text arena; Unsigned: the value;
  // BeginObject, BeginArray: index of the matching end token.
  std::uint64_t value = 0;
};

struct ParseOptions {
  // Arrays and objects nested this deep fail (the outermost value is level
  // 1). Zero means no limit: the tokeniser keeps no recursion of its own.
  std::size_t max_depth = 0;
};

// One JSON value, tokenised. Only JSON white space may surround it.
class Document {
 public:
  static std::expected<Document, Error> parse(std::string_view text, ParseOptions options = {});

  std::size_t size() const { return tokens_.size(); }
  const Token& token(std::size_t index) const { return tokens_[index]; }
  std::string_view text(const Token& token) const {
    return std::string_view(arena_).substr(static_cast<std::size_t>(token.value), token.length);
  }
  // Index just past the value that starts at `index`.
  std::size_t skip(std::size_t index) const;

  // The members of the object at `index`: calls f(key, value_index) in
  // document order.
  template <typename F>
  void for_each_member(std::size_t index, F&& f) const {
    std::size_t i = index + 1;
    while (tokens_[i].kind != TokenKind::EndObject) {
      const std::string_view key = text(tokens_[i]);
      f(key, i + 1);
      i = skip(i + 1);
    }
  }
  // The elements of the array at `index`: calls f(value_index) in order.
  template <typename F>
  void for_each_element(std::size_t index, F&& f) const {
    std::size_t i = index + 1;
    while (tokens_[i].kind != TokenKind::EndArray) {
      f(i);
      i = skip(i);
    }
  }
  std::size_t element_count(std::size_t index) const;

 private:
  friend class Tokenizer;
  std::vector<Token> tokens_;
  std::string arena_;
};

// Describes what a token holds, for error messages: `string "abc"`, `null`,
// `integer 5`, `map`, `sequence`.
std::string describe(const Document& doc, std::size_t index);

// ----------------------------------------------------------------- members

template <typename R, typename M>
struct Member {
  std::string_view name;
  M R::*pointer;
};

template <typename R, typename M>
constexpr Member<R, M> member(std::string_view name, M R::*pointer) {
  return Member<R, M>{name, pointer};
}

// Specialise for every record type; see the header comment.
template <typename T>
struct Record;

template <typename T, typename = void>
struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(Record<T>::members)>> : std::true_type {};

// Specialise for an enumeration written as text: `names` holds the text of
// each enumerator, in the order of their values (0, 1, ...). Reading any
// other text fails.
//
//   template <> struct json::EnumText<ObjectState> {
//     static constexpr std::array<std::string_view, 3> names{"PENDING", "AUTHORIZED", "VERIFIED"};
//   };
template <typename E>
struct EnumText;

template <typename T, typename = void>
struct is_enum_text : std::false_type {};
template <typename T>
struct is_enum_text<T, std::void_t<decltype(EnumText<T>::names)>> : std::true_type {};

// Specialise for a type written as one JSON string and checked when read
// (an identifier or a digest whose text has rules of its own):
//
//   template <> struct json::TextValue<Sha256Hex> {
//     static constexpr std::string_view expected = "64 lower-case hexadecimal digits";
//     static std::optional<Sha256Hex> from_text(std::string_view text);
//     static std::string_view text(const Sha256Hex& value);  // or std::string
//   };
//
// Reading a string that `from_text` refuses fails with `expected`.
template <typename T>
struct TextValue;

template <typename T, typename = void>
struct is_text_value : std::false_type {};
template <typename T>
struct is_text_value<T, std::void_t<decltype(TextValue<T>::expected)>> : std::true_type {};

// The text of an enumerator of such an enumeration.
template <typename E>
constexpr std::string_view enum_text(E value) {
  return EnumText<E>::names[static_cast<std::size_t>(value)];
}

// The enumerator whose text is `text`, or none.
template <typename E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (std::size_t i = 0; i < EnumText<E>::names.size(); ++i) {
    if (EnumText<E>::names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A JSON object whose member values are all strings, kept as (name, value)
// pairs in document order; a name given twice occurs twice, and the record
// that holds the map decides what that means.
struct StringMap {
  std::vector<std::pair<std::string, std::string>> entries;
  friend bool operator==(const StringMap&, const StringMap&) = default;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// ------------------------------------------------------------------ reading

namespace detail {

Error type_error(const Document& doc, std::size_t index, std::string_view expected);

template <typename T>
std::expected<T, Error> read_value(const Document& doc, std::size_t index);

template <typename T>
constexpr std::size_t member_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;

template <typename T>
std::string record_name() {
  return std::string("struct ") + std::string(Record<T>::name);
}

// The array form: exactly one value per member, in declaration order.
template <typename T>
std::expected<T, Error> read_record_array(const Document& doc, std::size_t index) {
  constexpr std::size_t count = member_count<T>;
  const std::size_t n = doc.element_count(index);
  if (n != count) {
    return std::unexpected(Error{"invalid length " + std::to_string(n) + ", expected " +
                                 record_name<T>() + " with " + std::to_string(count) +
                                 " elements"});
  }
  T out{};
  std::size_t i = index + 1;
  std::optional<Error> failure;
  std::apply(
      [&](const auto&... m) {
        (([&] {
           if (failure) return;
           using M = std::remove_cvref_t<decltype(out.*(m.pointer))>;
           auto value = read_value<M>(doc, i);
           if (!value) {
             failure = Error{value.error().message + " (in " + record_name<T>() + ")"};
             return;
           }
           out.*(m.pointer) = std::move(*value);
           i = doc.skip(i);
         }()),
         ...);
      },
      Record<T>::members);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// One member of the object form: a declared name read into `out` once, an
// undeclared one skipped.
template <typename T>
std::optional<Error> read_record_member(const Document& doc, std::string_view key,
                                        std::size_t value_index, T& out,
                                        std::array<bool, member_count<T>>& seen) {
  std::optional<Error> failure;
  std::size_t position = 0;
  bool matched = false;
  std::apply(
      [&](const auto&... m) {
        (([&] {
           const std::size_t here = position++;
           if (matched || m.name != key) return;
           matched = true;
           if (seen[here]) {
             failure =
                 Error{"duplicate field `" + std::string(m.name) + "` in " + record_name<T>()};
             return;
           }
           seen[here] = true;
           using M = std::remove_cvref_t<decltype(out.*(m.pointer))>;
           auto value = read_value<M>(doc, value_index);
           if (!value) {
             failure = Error{value.error().message + " at `" + std::string(m.name) + "` in " +
                             record_name<T>()};
             return;
           }
           out.*(m.pointer) = std::move(*value);
         }()),
         ...);
      },
      Record<T>::members);
  return failure;
}

// The first declared member that is neither present nor optional.
template <typename T>
std::optional<Error> missing_member(const std::array<bool, member_count<T>>& seen) {
  std::optional<Error> failure;
  std::size_t position = 0;
  std::apply(
      [&](const auto&... m) {
        (([&] {
           const std::size_t here = position++;
           using M = std::remove_cvref_t<decltype(std::declval<T&>().*(m.pointer))>;
           if (failure || seen[here] || is_optional<M>::value) return;
           failure = Error{"missing field `" + std::string(m.name) + "` in " + record_name<T>()};
         }()),
         ...);
      },
      Record<T>::members);
  return failure;
}

template <typename T>
std::expected<T, Error> read_record(const Document& doc, std::size_t index) {
  const Token& open = doc.token(index);
  if (open.kind == TokenKind::BeginArray) return read_record_array<T>(doc, index);
  if (open.kind != TokenKind::BeginObject) {
    return std::unexpected(type_error(doc, index, record_name<T>()));
  }
  T out{};
  std::array<bool, member_count<T>> seen{};
  for (std::size_t i = index + 1; doc.token(i).kind != TokenKind::EndObject;) {
    const std::size_t value_index = i + 1;
    if (auto failure = read_record_member(doc, doc.text(doc.token(i)), value_index, out, seen)) {
      return std::unexpected(std::move(*failure));
    }
    i = doc.skip(value_index);
  }
  if (auto failure = missing_member<T>(seen)) return std::unexpected(std::move(*failure));
  return out;
}

template <typename T>
std::expected<T, Error> read_value(const Document& doc, std::size_t index) {
  const Token& t = doc.token(index);
  if constexpr (std::is_same_v<T, std::string>) {
    if (t.kind != TokenKind::String) return std::unexpected(type_error(doc, index, "a string"));
    return std::string(doc.text(t));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (t.kind != TokenKind::Unsigned) return std::unexpected(type_error(doc, index, "u64"));
    return t.value;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (t.kind != TokenKind::Unsigned || t.value > 255) {
      return std::unexpected(type_error(doc, index, "u8"));
    }
    return static_cast<std::uint8_t>(t.value);
  } else if constexpr (is_text_value<T>::value) {
    if (t.kind == TokenKind::String) {
      if (auto value = TextValue<T>::from_text(doc.text(t))) return std::move(*value);
    }
    return std::unexpected(type_error(doc, index, TextValue<T>::expected));
  } else if constexpr (is_enum_text<T>::value) {
    if (t.kind == TokenKind::String) {
      if (const auto value = enum_from_text<T>(doc.text(t))) return *value;
    }
    return std::unexpected(type_error(doc, index, "one of the names of its values"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t.kind == TokenKind::True) return true;
    if (t.kind == TokenKind::False) return false;
    return std::unexpected(type_error(doc, index, "a boolean"));
  } else if constexpr (std::is_same_v<T, StringMap>) {
    if (t.kind != TokenKind::BeginObject) return std::unexpected(type_error(doc, index, "a map"));
    StringMap out;
    std::optional<Error> failure;
    doc.for_each_member(index, [&](std::string_view key, std::size_t value_index) {
      if (failure) return;
      const Token& v = doc.token(value_index);
      if (v.kind != TokenKind::String) {
        failure = type_error(doc, value_index, "a string");
        return;
      }
      out.entries.emplace_back(std::string(key), std::string(doc.text(v)));
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  } else if constexpr (is_optional<T>::value) {
    // An optional member may be absent or null.
    if (t.kind == TokenKind::Null) return T{};
    auto inner = read_value<typename T::value_type>(doc, index);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (t.kind != TokenKind::BeginArray) {
      return std::unexpected(type_error(doc, index, "a sequence"));
    }
    T out;
    std::size_t i = index + 1;
    while (doc.token(i).kind != TokenKind::EndArray) {
      auto value = read_value<typename T::value_type>(doc, i);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
      i = doc.skip(i);
    }
    return out;
  } else {
    static_assert(is_record<T>::value, "no JSON reading rule for this type");
    return read_record<T>(doc, index);
  }
}

}  // namespace detail

// Reads the record (or list, text, number) at `index` of a document.
template <typename T>
std::expected<T, Error> read_at(const Document& doc, std::size_t index) {
  return detail::read_value<T>(doc, index);
}

// Reads one value of type T from a whole text: one JSON value with nothing
// but JSON white space around it.
template <typename T>
std::expected<T, Error> read(std::string_view text, ParseOptions options = {}) {
  auto doc = Document::parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_at<T>(*doc, 0);
}

// ------------------------------------------------------------------ writing

// Compact JSON (no white space). Keys come in the order they are written;
// strings are escaped minimally ('"', '\\', and control characters, the
// common ones by their short escapes, the rest as \u00XX), so the same
// record always gives the same bytes.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  // Text must be valid UTF-8; anything else marks the writer failed.
  Writer& string(std::string_view value);
  Writer& u64(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Inserts an already-serialised JSON value as it stands.
  Writer& raw(std::string_view json_value);

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  bool ok_ = true;
};

void append_escaped_string(std::string& out, std::string_view value);

namespace detail {

template <typename T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u64(value);
  } else if constexpr (is_text_value<T>::value) {
    w.string(TextValue<T>::text(value));
  } else if constexpr (is_enum_text<T>::value) {
    w.string(enum_text(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    w.begin_object();
    for (const auto& [name, text] : value.entries) {
      w.key(name);
      w.string(text);
    }
    w.end_object();
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      write_value(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& element : value) write_value(w, element);
    w.end_array();
  } else {
    static_assert(is_record<T>::value, "no JSON writing rule for this type");
    w.begin_object();
    std::apply(
        [&](const auto&... m) {
          ((w.key(m.name), write_value(w, value.*(m.pointer))), ...);
        },
        Record<T>::members);
    w.end_object();
  }
}

}  // namespace detail

// Appends one value to a writer.
template <typename T>
void write_to(Writer& w, const T& value) {
  detail::write_value(w, value);
}

// The compact JSON text of a value, or none when a text was not valid UTF-8.
template <typename T>
std::optional<std::string> write(const T& value) {
  Writer w;
  detail::write_value(w, value);
  if (!w.ok()) return std::nullopt;
  return w.take();
}

}  // namespace kestrune::json
