// Strict JSON records.
//
// Every record the program reads (store answers, its own documents) follows
// one set of rules: members in any order, exact names, every declared member
// exactly once, undeclared members skipped however deep, strings only for
// text, plain integer literals within the member's width, and the same record
// accepted as an array of its values in declaration order. nlohmann-json's
// DOM keeps the last of two duplicate keys and accepts a byte-order mark, so
// the text is read through its SAX interface (which nests without
// recursion) and the rules are applied here, as the records are filled
// (json_read.h).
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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json_read.h"
#include "common/json_record.h"

namespace kestrune::json {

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

  // Room for a text of about `bytes`, so that a large document is not
  // copied again each time it outgrows its room.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // Hands `sink` the text written since the last hand-over and goes on
  // writing after it: a long document can be hashed in pieces, never held
  // whole.
  template <typename Sink>
  void hand_over(Sink&& sink) {
    sink(std::string_view(out_));
    out_.clear();
  }

 private:
  void before_value();
  // Opens or closes an object or an array.
  Writer& open(char bracket);
  Writer& close(char bracket);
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
    std::apply([&](const auto&... m) { ((w.key(m.name), write_value(w, value.*(m.pointer))), ...); },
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
