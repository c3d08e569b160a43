// Rollback: undoes an applied session that the store has not confirmed. Each
// file the apply put in place is set aside into the session's staging
// folder and read there, each file it moved aside is copied back with its
// mode, anything else it moved aside (a folder, a link) comes back by a
// rename, and the previous installed manifest replaces the live one in one
// rename. A file whose content is neither what the apply put there nor what
// it moved aside is never deleted or overwritten: the user (or the game,
// while the rollback runs) may have changed it since, and a file set aside
// keeps whatever it held at that instant.
//
// The files the apply placed go with the session's folders once the
// rollback is recorded; the backups of files stay until then too, so a
// rollback that stopped anywhere can run again: what is restored is
// recognised and skipped (a note in the staging folder tells of a backup
// that came back by a rename), and a rollback stopped after the installed
// manifest was restored goes on to its end.
//
// Before it touches anything, a rollback judges the one list of what it
// will do (rollback_list.h), so that a refusal changes nothing and nothing
// outside the installation is read, written or deleted. What no question
// could foresee and fails halfway puts back what the call changed, in
// reverse order, before it answers: a file the game saved meanwhile where
// the rollback took one away stays, and a change that cannot go back holds
// back only what depends on it, the rollback then staying begun so that a
// call run again carries on. A file read as the user's that is still set
// aside then is given back.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "common/errors.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "update/base_evidence.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

// In R/.kestrune: where a copy is assembled before it is renamed into place,
// and the temporary file of the manifest's restore.
inline constexpr std::string_view kRestoreTemporaryName = "rollback-restore.tmp";
inline constexpr std::string_view kRollbackTemporaryManifestName = "installed-manifest.rollback.tmp";
// In the session's staging folder: the files the apply placed, set aside by
// a rollback (each under its manifest path's digest), and a note for each
// backup that a rollback brought back by a rename.
inline constexpr std::string_view kPlacedAsideDirName = "placed-aside";
inline constexpr std::string_view kMovedBackNotesDirName = "restored-whole";

// Rolls back the session that `plan` describes, with the target files and
// identity the apply used. `previous` is the manifest the apply kept, as
// the caller read it from the session's backups: the installation carries
// it again once rolled back. Success covers a rollback done now and one
// found done.
std::expected<void, UpdateError> rollback_update(const UpdatePlan& plan,
                                                 const installation::InstalledManifest& previous,
                                                 std::span<const FileRecord> targetFiles,
                                                 const ReleaseIdentity& identity, platform::Env& env);

}  // namespace kestrune::update
