// What a target release changes in an installation, worked out from the
// installed manifest and the target's file list alone (no disk): every path
// is new, modified, deleted or unchanged, and the storage objects to
// download are those whose content the installation holds nowhere.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "common/content_key.h"
#include "common/errors.h"
#include "common/file_record.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"

namespace kestrune::update {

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
