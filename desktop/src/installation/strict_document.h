// Reading the program's own documents back: a size limit checked before the
// read, nothing but a regular file at the path, and records that may not
// carry members they do not declare (a document with an unknown member was
// not written by this program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/json.h"
#include "platform/file_contents.h"
#include "platform/file_system.h"

namespace kestrune::installation {

namespace detail {

template <typename T>
bool only_declared(const json::Document& doc, std::size_t index);

template <typename M>
bool only_declared_value(const json::Document& doc, std::size_t index) {
  if constexpr (json::is_vector<M>::value) {
    if (doc.token(index).kind != json::TokenKind::BeginArray) return true;
    bool ok = true;
    doc.for_each_element(index, [&](std::size_t element) {
      ok = ok && only_declared_value<typename M::value_type>(doc, element);
    });
    return ok;
  } else if constexpr (json::is_record<M>::value) {
    return only_declared<M>(doc, index);
  } else {
    return true;
  }
}

template <typename T>
bool only_declared(const json::Document& doc, std::size_t index) {
  const auto kind = doc.token(index).kind;
  bool ok = true;
  if (kind == json::TokenKind::BeginObject) {
    doc.for_each_member(index, [&](std::string_view key, std::size_t value) {
      bool known = false;
      std::apply(
          [&](const auto&... m) {
            (([&] {
               if (known || m.name != key) return;
               known = true;
               using M = std::remove_cvref_t<decltype(std::declval<T&>().*(m.pointer))>;
               ok = ok && only_declared_value<M>(doc, value);
             }()),
             ...);
          },
          json::Record<T>::members);
      ok = ok && known;
    });
  } else if (kind == json::TokenKind::BeginArray) {
    // The array form: members by position; the reader checks the count.
    std::size_t element = index + 1;
    std::apply(
        [&](const auto&... m) {
          (([&] {
             if (!ok || doc.token(element).kind == json::TokenKind::EndArray) return;
             using M = std::remove_cvref_t<decltype(std::declval<T&>().*(m.pointer))>;
             ok = only_declared_value<M>(doc, element);
             element = doc.skip(element);
           }()),
           ...);
        },
        json::Record<T>::members);
  }
  return ok;
}

}  // namespace detail

// Reads one record of type T from a whole text by the reading rules of
// json.h, except that a member the record does not declare fails, at any
// depth, instead of being skipped.
template <typename T>
std::optional<T> read_strict_record(std::string_view text) {
  auto doc = json::Document::parse(text, {.max_depth = 128});
  if (!doc || !detail::only_declared<T>(*doc, 0)) return std::nullopt;
  auto value = json::read_at<T>(*doc, 0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One of the program's documents read back: platform::read_regular_file
// (a link at the path read through when `follow_links`, else refused), then
// read_strict_record. None when either fails.
template <typename T>
std::optional<T> read_strict_document(platform::FileSystem& fs, const std::string& path,
                                      std::uint64_t limit, bool follow_links) {
  const auto text = platform::read_regular_file(fs, path, limit, follow_links);
  if (!text) return std::nullopt;
  return read_strict_record<T>(*text);
}

}  // namespace kestrune::installation
