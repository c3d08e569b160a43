// Manifest paths as the installation's volume sees them: two paths name one
// file when their keys are equal, the key being the path's Unicode full
// lower-case form (no language tailoring, no normalisation). The update code
// matches, indexes and sorts paths by this key only.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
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

// The keys of a list of entries and the position of the entry of each key.
// Each key is computed once; the lookup table holds views into `keys`
// (which a move of the index leaves in place).
struct PathIndex {
  std::vector<std::string> keys;                                // one per entry, list order
  std::unordered_map<std::string_view, std::size_t> positions;  // key -> entry

  PathIndex() = default;
  PathIndex(PathIndex&&) = default;
  PathIndex& operator=(PathIndex&&) = default;
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  std::optional<std::size_t> find(std::string_view key) const {
    const auto it = positions.find(key);
    if (it == positions.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view key) const { return positions.contains(key); }
  std::size_t size() const { return positions.size(); }
};

namespace detail {
template <typename Entry>
PathIndex keys_of(std::span<const Entry> entries) {
  PathIndex index;
  index.keys.reserve(entries.size());
  for (const Entry& e : entries) index.keys.push_back(path_key(e.path));
  index.positions.reserve(entries.size());
  return index;
}
}  // namespace detail

// Indexes entries (anything with a `path`) in list order; two entries with
// one key are UPDATE_MANIFEST_PATH_COLLISION.
template <typename Entry>
std::expected<PathIndex, UpdateError> index_entries_by_path(std::span<const Entry> entries) {
  PathIndex index = detail::keys_of(entries);
  for (std::size_t i = 0; i < index.keys.size(); ++i) {
    if (!index.positions.try_emplace(index.keys[i], i).second) {
      return std::unexpected(UpdateError::Kind::ManifestPathCollision);
    }
  }
  return index;
}

// The same without the test: of two entries with one key, the later wins.
template <typename Entry>
PathIndex index_by_lowercase_path(std::span<const Entry> entries) {
  PathIndex index = detail::keys_of(entries);
  for (std::size_t i = 0; i < index.keys.size(); ++i) index.positions.insert_or_assign(index.keys[i], i);
  return index;
}

}  // namespace kestrune::update
