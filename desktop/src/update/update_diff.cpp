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
  for (const std::string_view key : target.keys) {
    for (const std::string_view folder : installation::manifest_path_folders(key)) {
      if (target.contains(folder)) return true;
    }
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

}  // namespace

std::expected<UpdateDiff, UpdateError> compute_update_diff(const installation::InstalledManifest& current,
                                                           std::span<const FileRecord> target) {
  const auto invalid = std::unexpected(UpdateError::Kind::ManifestInvalid);
  if (current.schemaVersion != 1) return invalid;

  const std::span<const FileRecord> current_files(current.files);
  auto current_index = index_entries_by_path(current_files);
  if (!current_index) return std::unexpected(current_index.error());
  auto target_index = index_entries_by_path(target);
  if (!target_index) return std::unexpected(target_index.error());
  if (has_file_folder_clash(*target_index)) return invalid;

  ContentSet installed_content;
  installed_content.reserve(current_files.size());
  for (const auto& f : current_files) installed_content.insert(content_key(f));

  UpdateDiff diff;
  std::vector<const FileRecord*> needing_content;
  std::vector<bool> current_matched(current_files.size(), false);
  for (std::size_t i = 0; i < target.size(); ++i) {
    const FileRecord& t = target[i];
    const auto found = current_index->find(target_index->keys[i]);
    if (!found) {
      diff.newEntries.push_back(t);
      needing_content.push_back(&t);
      continue;
    }
    const FileRecord& c = current_files[*found];
    current_matched[*found] = true;
    if (c.sha256 == t.sha256 && c.sizeBytes == t.sizeBytes) {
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
