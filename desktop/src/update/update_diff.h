// What a target release changes in an installation, worked out from the
// installed manifest and the target's file list alone (no disk): every path
// is new, modified, deleted or unchanged, and the storage objects to
// download are those whose content the installation holds nowhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/file_record.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"

namespace kestrune::update {

// The content of a file: its digest text and its size. The digest is a view
// into an entry that outlives the key.
struct ContentKey {
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};
struct ContentKeyHash {
  std::size_t operator()(const ContentKey& key) const {
    return std::hash<Sha256Digest>{}(key.sha256) ^ (std::hash<std::uint64_t>{}(key.sizeBytes) * 31);
  }
};
template <typename Entry>
ContentKey content_key(const Entry& entry) {
  return ContentKey{entry.sha256, entry.sizeBytes};
}

struct ModifiedFile {
  FileRecord current;
  FileRecord target;
  friend bool operator==(const ModifiedFile&, const ModifiedFile&) = default;
};

struct UpdateDiff {
  std::vector<FileRecord> newEntries;         // target order
  std::vector<ModifiedFile> modifiedEntries;  // target order
  std::vector<FileRecord> deletedEntries;     // current order
  std::vector<FileRecord> unchangedEntries;   // target order, the target's copies
  std::vector<ObjectRef> neededObjects;       // order of first need in the target
};

// The name under which an apply keeps the previous installed manifest at the
// top of the session's backups.
using installation::kPreviousManifestName;

// Fails with UPDATE_MANIFEST_INVALID for a current schemaVersion other than
// 1, for one storage object with two contents among the objects to fetch,
// and for shapes an apply could not finish: a target path that is both a
// file and a folder (x and x/y), or a top-level path the apply would move or
// place that is the previous manifest's name. Two paths of one side with one
// key: UPDATE_MANIFEST_PATH_COLLISION.
std::expected<UpdateDiff, UpdateError> compute_update_diff(const installation::InstalledManifest& current,
                                                           std::span<const FileRecord> target);

}  // namespace kestrune::update
