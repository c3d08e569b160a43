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

}  // namespace kestrune::update
