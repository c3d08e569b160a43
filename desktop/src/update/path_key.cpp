#include "update/path_key.h"

#include <algorithm>
#include <numeric>

#include "common/text.h"
#include "common/unicode_case.h"

namespace kestrune::update {

std::string path_key(std::string_view path) {
  if (auto lower = text::to_unicode_lowercase(path)) return std::move(*lower);
  return text::ascii_lowercase(path);
}

bool path_lowercase_less(std::string_view a, std::string_view b) { return path_key(a) < path_key(b); }

void sort_by_path_key(std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(path_key(p));
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (const std::size_t i : order) sorted.push_back(std::move(paths[i]));
  paths = std::move(sorted);
}

PathIndex::PathIndex(std::size_t count, std::size_t path_bytes)
    // A key is as long as its path, but for the few letters whose lower
    // case is longer; a node holds a view, a position, a link and its hash;
    // the buckets are about as many as the nodes.
    : memory_(
          std::make_unique<std::pmr::monotonic_buffer_resource>(path_bytes + path_bytes / 8 + count * 64 + 1024)),
      positions_(memory_.get()) {
  keys_.reserve(count);
  positions_.reserve(count);
}

bool PathIndex::add(std::string_view path, bool replace) {
  std::string_view key;
  if (text::is_ascii(path)) {
    // The usual release path: its key is its ASCII lower case, written
    // straight into the block.
    char* at = static_cast<char*>(memory_->allocate(path.size(), 1));
    std::transform(path.begin(), path.end(), at, text::ascii_lower);
    key = std::string_view(at, path.size());
  } else {
    const std::string lower = path_key(path);
    char* at = static_cast<char*>(memory_->allocate(lower.size(), 1));
    std::copy(lower.begin(), lower.end(), at);
    key = std::string_view(at, lower.size());
  }
  keys_.push_back(key);
  const std::size_t position = keys_.size() - 1;
  if (replace) {
    positions_.insert_or_assign(key, position);
    return true;
  }
  return positions_.try_emplace(key, position).second;
}

}  // namespace kestrune::update
