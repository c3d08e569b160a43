// Reading the program's own documents back: a size limit checked before the
// read, nothing but a regular file at the path, and records that may not
// carry members they do not declare (a document with an unknown member was
// not written by this program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/file_contents.h"
#include "platform/file_system.h"

namespace kestrune::installation {

// The reading rules of json.h, except that a member the record does not
// declare fails, at any depth, instead of being skipped.
inline constexpr json::ParseOptions kStrictReading{.max_depth = 128, .only_declared = true};

// Reads one record of type T from a whole text, into a record prepared
// beforehand (json::read_into), by kStrictReading. False when the text
// cannot be read.
template <typename T>
bool read_strict_record_into(std::string_view text, T& out) {
  return !json::read_into(text, out, kStrictReading);
}

// The same, into a fresh record.
template <typename T>
std::optional<T> read_strict_record(std::string_view text) {
  T out{};
  if (!read_strict_record_into(text, out)) return std::nullopt;
  return out;
}

// read_strict_record_into, for a record that is mostly the one list
// `list`, whose values are read on several threads
// (json::read_into_on_threads).
template <typename T, typename V>
bool read_strict_record_into(std::string_view text, T& out, std::vector<V> T::*list) {
  return !json::read_into_on_threads(text, out, list, kStrictReading);
}

// One of the program's documents read back: platform::read_regular_file
// (a link at the path read through when `follow_links`, else refused), then
// read_strict_record. None when either fails.
template <typename T>
std::optional<T> read_strict_document(platform::FileSystem& fs, const std::string& path, std::uint64_t limit,
                                      bool follow_links) {
  const auto text = platform::read_regular_file(fs, path, limit, follow_links);
  if (!text) return std::nullopt;
  return read_strict_record<T>(*text);
}

}  // namespace kestrune::installation
