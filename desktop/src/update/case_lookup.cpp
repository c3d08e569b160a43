#include "update/case_lookup.h"

#include <algorithm>

#include "platform/path_components.h"
#include "update/path_key.h"

namespace kestrune::update {

std::expected<LocatedPath, LookupFailure> CaseLookup::locate(const std::string& root, std::string_view relative) {
  platform::FileSystem& fs = env_.files();
  std::string exact = platform::join_path(root, relative);
  // Nearly always the manifest's spelling is the one on disk.
  if (fs.lstat(exact)) return LocatedPath{std::move(exact), true};

  std::string current = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view component =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::string rest(relative.substr(start));
    std::string candidate = platform::join_path(current, component);
    auto info = fs.lstat(candidate);
    if (!info && !info.error().not_found()) return std::unexpected(LookupFailure::Unreadable);
    if (!info) {
      auto folder = listing(current);
      if (!folder) return std::unexpected(folder.error());
      const auto found = (*folder)->find(path_key(component));
      if (found == (*folder)->end() || found->second.empty()) {
        return LocatedPath{platform::join_path(current, rest), false};
      }
      if (found->second.size() > 1) return std::unexpected(LookupFailure::Ambiguous);
      candidate = platform::join_path(current, found->second.front());
    }
    current = std::move(candidate);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return LocatedPath{std::move(current), true};
}

void CaseLookup::created(const std::string& folder, const std::string& name) {
  const auto it = listings_.find(folder);
  if (it == listings_.end()) return;
  auto& names = it->second[path_key(name)];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void CaseLookup::removed(const std::string& folder, const std::string& name) {
  const auto it = listings_.find(folder);
  if (it == listings_.end()) return;
  const auto names = it->second.find(path_key(name));
  if (names == it->second.end()) return;
  std::erase(names->second, name);
}

std::expected<const CaseLookup::Listing*, LookupFailure> CaseLookup::listing(const std::string& folder) {
  if (const auto it = listings_.find(folder); it != listings_.end()) return &it->second;
  Listing listing;
  auto names = env_.files().list_directory(folder);
  if (!names) {
    // A folder that is not there (or not a folder) holds nothing.
    if (!names.error().not_found()) return std::unexpected(LookupFailure::Unreadable);
  } else {
    for (auto& name : *names) listing[path_key(name)].push_back(std::move(name));
  }
  return &listings_.emplace(folder, std::move(listing)).first->second;
}

}  // namespace kestrune::update
