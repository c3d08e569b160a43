// Apply: moves a prepared update session into the installation. Every live
// path the update replaces or removes goes into the session's backups
// directory, the installed manifest is kept there as the previous manifest,
// each prepared file is renamed into place, the target installed manifest is
// written and the applied marker set. Nothing is copied; every move is one
// rename onto a name found free.
//
// Each step first looks for what an earlier call did, so a call repeated
// after a failure or a crash continues where the other stopped, and one
// repeated after a finished apply succeeds without touching anything.
//
// Before the first move, the apply judges, read only, the one list of what
// it will do, so that it can finish: once something is moved, a failure
// would leave an installation that is neither the old release nor the new
// one. It reads every file it will place and asks, of every folder it will
// change and every entry it will move, whether this user may (a sticky
// folder, an immutable or append-only flag, a bind mount, a folder an
// overlay keeps in its lower layer included). What the kernel alone
// refuses halfway puts back what the call moved, in reverse order, before
// the apply answers (a file the game saved meanwhile at a path it changed
// stays, and a change that cannot go back holds back only what depends on
// it); a move it refuses across volumes is told in a diagnostic line. And
// once everything is moved
// aside, the moved-aside marker says so: from then on a file at a placed
// path is the apply's own, never a live file to keep.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "update/base_evidence.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

// In R/.kestrune: the temporary file of the manifest swap.
inline constexpr std::string_view kUpdateTemporaryManifestName = "installed-manifest.update.tmp";

// R/.kestrune/installed-manifest.update.tmp.
std::string update_temporary_manifest_path(const installation::InstallationRoot& root);

// The live installed manifest of `root` equals `expected` field by field.
// Missing, unreadable (a document over 64 MiB, a directory, a FIFO...),
// unparsable or different: UPDATE_JOURNAL_MISMATCH.
std::expected<void, UpdateError> manifest_at_equals(const installation::InstallationRoot& root,
                                                    const installation::InstalledManifest& expected,
                                                    platform::Env& env);

// Makes the live manifest of `root` hold `target`: a present one must
// already equal it; a missing one is written under the temporary name
// (what a crash left there is removed first), flushed and renamed into
// place without replacing anything.
std::expected<void, UpdateError> swap_installed_manifest(const installation::InstallationRoot& root,
                                                         const installation::InstalledManifest& target,
                                                         platform::Env& env);

// Applies the session that `plan` describes, with the target release's
// files in the manifest's order and its identity. Success covers an apply
// done now and one found done. A path where the apply would have to write
// through a symbolic link: INSTALLATION_REPARSE_POINT_REJECTED, before
// anything is moved; so does a folder it would change that this user may
// not (one left to another account, or made read-only), with
// INSTALLATION_FILESYSTEM_UNAVAILABLE. An entry that is not a folder where
// a placed path needs one (the user's file "x" where the update adds "x/y")
// is set aside in the backups like any other collision.
std::expected<void, UpdateError> apply_update(const UpdatePlan& plan, std::span<const FileRecord> targetFiles,
                                              const ReleaseIdentity& identity, platform::Env& env);

}  // namespace kestrune::update
