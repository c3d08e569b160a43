// Rollback: undoes an applied session that the store has not confirmed. Each
// file the apply put in place is deleted, each entry it moved aside (a file,
// a link or a whole folder) is copied back as it was, and the previous
// installed manifest replaces the live one in one rename. A file whose
// content is neither what the apply put there nor what it moved aside is
// never deleted or overwritten: the user may have changed it since.
//
// Restores are copies, so the backups stay until the session is removed and
// a rollback that stopped anywhere can run again: what is restored is
// recognised and skipped, and a rollback stopped after the installed
// manifest was restored goes on to its end.
//
// Before it touches anything, a rollback looks at the way to every path it
// deletes or restores and to its backup: a link there
// (INSTALLATION_REPARSE_POINT_REJECTED) or something of the user's where a
// backup's folder must come back (UPDATE_ROLLBACK_UNSAFE) refuses it with
// nothing changed, so nothing outside the installation is read, written or
// deleted.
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
// backup that a rollback brought back whole by a rename.
inline constexpr std::string_view kPlacedAsideDirName = "placed-aside";
inline constexpr std::string_view kRestoredWholeDirName = "restored-whole";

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
