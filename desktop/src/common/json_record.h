// How records are described to the strict JSON reader and writer (json.h):
// `Record<T>` for a record, `EnumText<E>` for an enumeration written as
// text, `TextValue<T>` for a text with a rule of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune::json {

// A reading failure: the reader's description of the fault. It names the
// record ("struct SessionWire"), the member, and what was expected; it only
// ever reaches diagnostic lines.
struct Error {
  Error(std::string text = {}, bool bad_syntax = false) : message(std::move(text)), syntax(bad_syntax) {}
  std::string message;
  // The text is not one well-formed JSON value within the nesting limit, as
  // opposed to a value that does not fit the record.
  bool syntax = false;
};

struct ParseOptions {
  // Arrays and objects nested this deep fail (the outermost value is level
  // 1). Zero means no limit: the reader keeps no recursion of its own.
  std::size_t max_depth = 0;
  // A member that its record does not declare fails, at any depth, instead
  // of being skipped (the program's own documents carry no other).
  bool only_declared = false;
  // The text carries texts of 64 KiB and more (documents inside it): the
  // input decodes those itself, several times faster than the library,
  // at a small cost on every other character. Texts read from blocks are
  // always read so.
  bool long_texts = false;
};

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

// The member names of a JSON object, in document order, a name given twice
// occurring twice; their values, of any kind, are passed over.
struct KeyList {
  std::vector<std::string> names;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace kestrune::json
