#include "update/update_diff.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "update/path_key.h"

namespace kestrune::update {
namespace {

using ContentSet = std::unordered_set<ContentKey, ContentKeyHash>;

// A folder of one target path is a file of another (x and x/y, in any
// letter case): the two cannot stand in one tree.
bool has_file_folder_clash(const PathIndex& target) {
  // A key's folders are the prefixes of its own folder: paths listed one
  // folder after another look each folder up once.
  std::string_view looked_at;
  for (const std::string_view key : target.keys()) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) continue;  // at the top: no folders
    const std::string_view folder = key.substr(0, slash);
    if (folder == looked_at) continue;
    for (const std::string_view f : installation::manifest_path_folders(key)) {
      if (target.contains(f)) return true;
    }
    looked_at = folder;
  }
  return false;
}

bool is_previous_manifest_name(std::string_view path) { return path_key(path) == kPreviousManifestName; }

// Every path an apply moves aside or places.
bool touches_previous_manifest_name(const UpdateDiff& diff) {
  for (const auto& e : diff.newEntries) {
    if (is_previous_manifest_name(e.path)) return true;
  }
  for (const auto& m : diff.modifiedEntries) {
    if (is_previous_manifest_name(m.current.path) || is_previous_manifest_name(m.target.path)) return true;
  }
  for (const auto& e : diff.deletedEntries) {
    if (is_previous_manifest_name(e.path)) return true;
  }
  return false;
}

bool same_content(const FileRecord& a, const FileRecord& b) {
  return a.sha256 == b.sha256 && a.sizeBytes == b.sizeBytes;
}

constexpr std::size_t kNoMatch = SIZE_MAX;

// For each target entry, the position of the current entry at its path
// (letter case aside), or kNoMatch for a new path. The two path indexes
// hold a key for every path of both releases: they are let go here, before
// the diff copies its records.
std::expected<std::vector<std::size_t>, UpdateError> match_target_paths(std::span<const FileRecord> current,
                                                                        std::span<const FileRecord> target) {
  auto current_index = index_entries_by_path(current);
  if (!current_index) return std::unexpected(current_index.error());
  auto target_index = index_entries_by_path(target);
  if (!target_index) return std::unexpected(target_index.error());
  if (has_file_folder_clash(*target_index)) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  std::vector<std::size_t> matches(target.size(), kNoMatch);
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (const auto found = current_index->find(target_index->keys()[i])) matches[i] = *found;
  }
  return matches;
}

}  // namespace

std::expected<UpdateDiff, UpdateError> compute_update_diff(const installation::InstalledManifest& current,
                                                           std::span<const FileRecord> target) {
  const auto invalid = std::unexpected(UpdateError::Kind::ManifestInvalid);
  if (current.schemaVersion != 1) return invalid;

  const std::span<const FileRecord> current_files(current.files);
  auto matched = match_target_paths(current_files, target);
  if (!matched) return std::unexpected(matched.error());
  const std::vector<std::size_t>& matches = *matched;

  // Each list gets its room once: the diff copies records, and growing the
  // lists by doubling would hold spare room for thousands more.
  std::size_t new_count = 0, modified_count = 0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (matches[i] == kNoMatch) {
      ++new_count;
    } else if (!same_content(current_files[matches[i]], target[i])) {
      ++modified_count;
    }
  }
  const std::size_t matched_count = target.size() - new_count;
  UpdateDiff diff;
  diff.newEntries.reserve(new_count);
  diff.modifiedEntries.reserve(modified_count);
  diff.unchangedEntries.reserve(matched_count - modified_count);
  diff.deletedEntries.reserve(current_files.size() - matched_count);

  std::vector<const FileRecord*> needing_content;
  needing_content.reserve(new_count + modified_count);
  std::vector<bool> current_matched(current_files.size(), false);
  for (std::size_t i = 0; i < target.size(); ++i) {
    const FileRecord& t = target[i];
    if (matches[i] == kNoMatch) {
      diff.newEntries.push_back(t);
      needing_content.push_back(&t);
      continue;
    }
    const FileRecord& c = current_files[matches[i]];
    current_matched[matches[i]] = true;
    if (same_content(c, t)) {
      diff.unchangedEntries.push_back(t);
    } else {
      diff.modifiedEntries.push_back(ModifiedFile{c, t});
      needing_content.push_back(&t);
    }
  }
  for (std::size_t i = 0; i < current_files.size(); ++i) {
    if (!current_matched[i]) diff.deletedEntries.push_back(current_files[i]);
  }
  if (touches_previous_manifest_name(diff)) return invalid;

  ContentSet installed_content;
  installed_content.reserve(current_files.size());
  for (const auto& f : current_files) installed_content.insert(content_key(f));
  std::unordered_map<std::string_view, ContentKey> taken;
  for (const FileRecord* e : needing_content) {
    const ContentKey content = content_key(*e);
    if (installed_content.contains(content)) continue;
    const auto [it, inserted] = taken.try_emplace(e->storageObjectId.text(), content);
    if (inserted) {
      diff.neededObjects.push_back(ObjectRef{e->storageObjectId, e->sha256, e->sizeBytes});
    } else if (it->second != content) {
      return invalid;
    }
  }
  return diff;
}

}  // namespace kestrune::update
