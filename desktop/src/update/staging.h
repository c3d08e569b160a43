// The two places of an update session beside the installation's files: the
// prepared tree (every file the update adds or changes, with its target
// content, ready to be moved into place) and the backup plan (which live
// paths an apply would move aside that the installed manifest does not
// vouch for).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "platform/env.h"
#include "update/content_checks.h"
#include "update/match_memo.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

// One path an apply would move aside.
struct BackupEntry {
  std::string relativePath;  // the manifest path as given
  std::string livePath;      // where it stands under the root
  std::string backupPath;    // the same path under the backups directory
  friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

// The two joins of a manifest path, under the root and under the backups
// directory (none when `backupDir` is empty); a refused join gives its
// installation code.
std::expected<BackupEntry, UpdateError> update_entry_paths(const std::string& root, const std::string& backupDir,
                                                           std::string_view relativePath);

// Collision backups: new paths already occupied (by a file or a folder),
// entries that are not folders where a new or modified path needs its folder
// (each once), and modified or deleted paths (by their installed spelling)
// whose live file no longer holds the installed content. Missing paths and
// intact files never count. Reads the disk, writes nothing; `livePath` is
// where the entry was found. A path named twice in one folder by letter case
// alone: UPDATE_BASE_CONTENT_INVALID; a link on the way to a path, which the
// apply would refuse: INSTALLATION_REPARSE_POINT_REJECTED; a folder the
// apply would change (where a file is placed, or an entry set aside or
// taken from) that this user may not: INSTALLATION_FILESYSTEM_UNAVAILABLE.
// The files read go through `memo` when given.
std::expected<std::vector<BackupEntry>, UpdateError> plan_update_backups(const installation::InstallationRoot& root,
                                                                         const SessionId& sessionId,
                                                                         const UpdateDiff& diff, platform::Env& env,
                                                                         MatchMemo* memo = nullptr);

// The number of collision backups `plan_update_backups` finds when the
// entries stand under `folder` instead of the root (the backups of an apply
// that has begun); no backup path is made. A folder that is not absolute:
// UPDATE_MANIFEST_INVALID.
std::expected<std::size_t, UpdateError> count_update_backups(const std::string& folder, const UpdateDiff& diff,
                                                             platform::Env& env, MatchMemo* memo = nullptr);

// Builds the prepared tree and sets the payload-ready marker. Each new or
// modified target file comes from a downloaded object (on a volume with
// hard links, the first path of its content in the plan is a second name of
// it; every other path, and every path on a volume without, a copy) or from
// an installed file (always a copy, so that a backup made later never
// shares the live file's bytes): no two prepared files are one file.
// A downloaded object counts as verified by the caller, which checked each
// in the same command as it was written (or again when an earlier run left
// it): only its kind and size are looked at before it is linked. Copies are
// hashed as they are written under temporary names, flushed, and moved into
// place, so a prepared file is whole or absent. What an earlier call prepared is
// checked and kept. A link in the way of the prepared tree or in it:
// INSTALLATION_REPARSE_POINT_REJECTED; a session that was rolled back, which
// the apply would refuse: UPDATE_ALREADY_ROLLED_BACK.
std::expected<void, UpdateError> mark_payload_ready(const UpdatePlan& plan, const UpdateDiff& diff,
                                                    const std::vector<LocalSource>& localSources,
                                                    const platform::VolumeInfo& volume, platform::Env& env);

}  // namespace kestrune::update
