// Manifest paths as the installation's volume sees them: two paths name one
// file when their keys are equal, the key being the path's Unicode full
// lower-case form (no language tailoring, no normalisation). The update code
// matches, indexes and sorts paths by this key only.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors.h"

namespace kestrune::update {

// The key of a manifest path. Manifest texts are UTF-8 (they come from JSON
// documents); a text that is not keeps its bytes, ASCII letters lower-cased.
std::string path_key(std::string_view path);

// True when the key of `a` sorts before the key of `b`, byte by byte, the
// shorter first on a common prefix.
bool path_lowercase_less(std::string_view a, std::string_view b);

// Sorts paths by key with a stable sort (each key computed once).
void sort_by_path_key(std::vector<std::string>& paths);

// Path key -> position of the entry in the list.
using PathIndex = std::unordered_map<std::string, std::size_t>;

// Indexes entries (anything with a `path`) in list order; two entries with
// one key are UPDATE_MANIFEST_PATH_COLLISION.
template <typename Entry>
std::expected<PathIndex, UpdateError> index_entries_by_path(std::span<const Entry> entries) {
  PathIndex index;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!index.try_emplace(path_key(entries[i].path), i).second) {
      return std::unexpected(UpdateError::Kind::ManifestPathCollision);
    }
  }
  return index;
}

// The same without the test: of two entries with one key, the later wins.
template <typename Entry>
PathIndex index_by_lowercase_path(std::span<const Entry> entries) {
  PathIndex index;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) index.insert_or_assign(path_key(entries[i].path), i);
  return index;
}

}  // namespace kestrune::update
