// Manifest paths as the installation's volume sees them: two paths name one
// file when their keys are equal, the key being the path's Unicode full
// lower-case form (no language tailoring, no normalisation). The update code
// matches, indexes and sorts paths by this key only.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <memory_resource>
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
// Each key is computed once. The keys' texts and the table's nodes are kept
// together in one block of their own, which a move of the index leaves in
// place: a release's tens of thousands of paths cost no allocation each, and
// the lookups walk memory laid out in the list's order.
class PathIndex {
 public:
  // Room for `count` keys whose paths take `path_bytes` bytes in all.
  PathIndex(std::size_t count, std::size_t path_bytes);
  PathIndex(PathIndex&&) = default;
  // The table's nodes belong to the block: an index is moved, never
  // assigned over another.
  PathIndex& operator=(PathIndex&&) = delete;
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  // Adds the key of the next entry's path; false when an earlier entry has
  // that key (`replace`: the later entry then takes the key's place).
  bool add(std::string_view path, bool replace);

  std::optional<std::size_t> find(std::string_view key) const {
    const auto it = positions_.find(key);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(std::string_view key) const { return positions_.contains(key); }
  std::size_t size() const { return positions_.size(); }
  // One per entry, in list order.
  std::span<const std::string_view> keys() const { return keys_; }

 private:
  std::unique_ptr<std::pmr::monotonic_buffer_resource> memory_;
  std::vector<std::string_view> keys_;
  std::pmr::unordered_map<std::string_view, std::size_t> positions_;
};

namespace detail {
template <typename Entry>
PathIndex sized_for(std::span<const Entry> entries) {
  std::size_t bytes = 0;
  for (const Entry& e : entries) bytes += e.path.size();
  return PathIndex(entries.size(), bytes);
}
}  // namespace detail

// Indexes entries (anything with a `path`) in list order; two entries with
// one key are UPDATE_MANIFEST_PATH_COLLISION.
template <typename Entry>
std::expected<PathIndex, UpdateError> index_entries_by_path(std::span<const Entry> entries) {
  PathIndex index = detail::sized_for(entries);
  for (const Entry& e : entries) {
    if (!index.add(e.path, /*replace=*/false)) return std::unexpected(UpdateError::Kind::ManifestPathCollision);
  }
  return index;
}

// The same without the test: of two entries with one key, the later wins.
template <typename Entry>
PathIndex index_by_lowercase_path(std::span<const Entry> entries) {
  PathIndex index = detail::sized_for(entries);
  for (const Entry& e : entries) index.add(e.path, /*replace=*/true);
  return index;
}

}  // namespace kestrune::update
