/*
 * Finds manifest paths on a case-sensitive disk. A lookup first tries the path as written, then
 * walks it component by component, consulting a folder's listing only where the exact name is
 * missing. Listings and folders already seen are kept between calls, so whoever creates or removes
 * entries must report it or later lookups answer from old data.
 */
#include "update/case_lookup.h"

#include <algorithm>

#include "platform/path_components.h"
#include "update/path_key.h"

namespace kestrune::update {
namespace {

// A folder as the listings know it, however a path spells it.
std::string folder_key(std::string_view folder) {
  // A path that can't be normalized serves as its own key, so lookups still work but two spellings
  // of it no longer meet.
  auto one = platform::normalized_path(folder);
  return one ? std::move(*one) : std::string(folder);
}

}  // namespace

std::expected<LocatedPath, LookupFailure> CaseLookup::locate(const std::string& root, std::string_view relative) {
  platform::FileSystem& fs = env_.files();
  std::string exact = platform::join_path(root, relative);
  // Nearly always the manifest's spelling is the one on disk.
  if (fs.lstat(exact)) return LocatedPath{std::move(exact), true};

  const std::vector<std::string_view> components = platform::split_path(relative).components;
  std::string current = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string candidate = platform::join_path(current, components[i]);
    const bool on_the_way = i + 1 < components.size();
    std::string key = on_the_way ? folder_key(candidate) : std::string();
    // Seen before as a directory under this exact name, so it isn't looked at again.
    if (on_the_way && folders_.contains(key)) {
      current = std::move(candidate);
      continue;
    }
    auto info = fs.lstat(candidate);
    // Only a plain "not found" may lead on to the listing; any other error would otherwise pass
    // for a missing entry.
    if (!info && !info.error().not_found()) return std::unexpected(LookupFailure::Unreadable);
    if (on_the_way && info && info->kind == platform::FileKind::Directory) folders_.insert(std::move(key));
    if (!info) {
      auto folder = listing(current);
      if (!folder) return std::unexpected(folder.error());
      const auto found = (*folder)->find(path_key(components[i]));
      // The name list can be empty when removed() took out its last name but left the key.
      if (found == (*folder)->end() || found->second.empty()) {
        // The rest keeps the manifest's spelling.
        for (std::size_t rest = i; rest < components.size(); ++rest) {
          current = platform::join_path(current, components[rest]);
        }
        return LocatedPath{std::move(current), false};
      }
      // Reached only when no entry has the exact name: with "Data" and "data" on disk, "data" is
      // found above but "DATA" is ambiguous.
      if (found->second.size() > 1) return std::unexpected(LookupFailure::Ambiguous);
      candidate = platform::join_path(current, found->second.front());
    }
    current = std::move(candidate);
  }
  return LocatedPath{std::move(current), true};
}

void CaseLookup::created(std::string_view path) {
  const auto [listing, name] = listed_entry(path);
  if (listing == nullptr) return;
  auto& names = (*listing)[path_key(name)];
  // A name listed twice would count as two entries and make the path ambiguous.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

void CaseLookup::removed(std::string_view path) {
  // The folder, if it was one, and every folder found below it.
  const std::string gone = folder_key(path);
  for (auto it = folders_.lower_bound(gone); it != folders_.end() && it->starts_with(gone);) {
    // Sharing a prefix isn't enough: removing "/g/data" drops "/g/data/maps" but keeps
    // "/g/data-old", which sorts between them and is stepped over.
    if (it->size() == gone.size() || (*it)[gone.size()] == '/') {
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  const auto [listing, name] = listed_entry(path);
  if (listing == nullptr) return;
  const auto names = listing->find(path_key(name));
  if (names == listing->end()) return;
  std::erase(names->second, name);
}

std::pair<CaseLookup::Listing*, std::string_view> CaseLookup::listed_entry(std::string_view path) {
  const auto folder = platform::parent_path(path);
  const auto name = platform::last_component(path);
  if (!folder || !name) return {nullptr, {}};
  const auto it = listings_.find(folder_key(*folder));
  if (it == listings_.end()) return {nullptr, {}};
  return {&it->second, *name};
}

std::expected<const CaseLookup::Listing*, LookupFailure> CaseLookup::listing(const std::string& folder) {
  std::string key = folder_key(folder);
  if (const auto it = listings_.find(key); it != listings_.end()) return &it->second;
  Listing listing;
  auto names = env_.files().list_directory(folder);
  if (!names) {
    // A folder that is not there (or not a folder) holds nothing.
    if (!names.error().not_found()) return std::unexpected(LookupFailure::Unreadable);
  } else {
    for (auto& name : *names) listing[path_key(name)].push_back(std::move(name));
  }
  // The pointer stays good as more folders are added, because unordered_map doesn't move its
  // elements when it grows.
  return &listings_.emplace(std::move(key), std::move(listing)).first->second;
}

}  // namespace kestrune::update
