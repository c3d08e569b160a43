// An update session's own files on disk: the journal's verification, the
// marker files and the previous installed manifest that an apply keeps (the
// journal's write is the plan's: session_plan.h). A journal or marker that
// does not match is refused, never repaired.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "update/tree_moves.h"
#include "update/update_journal.h"
#include "update/update_plan.h"

namespace kestrune::update {

// The journal at `path` (at most 65,536 bytes, read by the journal's
// reading rules) equals `expected`; else UPDATE_JOURNAL_MISMATCH.
std::expected<void, UpdateError> verify_update_journal(const std::string& path, const UpdateJournal& expected,
                                                       platform::Env& env);

// The plan's journal on disk is the one the plan must have.
std::expected<void, UpdateError> verify_update_journal(const UpdatePlan& plan, platform::Env& env);

// Whether the plan's marker is there; one there must hold the plan hash
// (else UPDATE_JOURNAL_MISMATCH). Looking fails:
// INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<bool, UpdateError> marker_present(const UpdatePlan& plan, Marker marker, platform::Env& env);

// Whether a rollback of `sessionId` under `root` has begun and its command
// has not ended: the session's staging folder, which that command removes
// once it has saved the previous release as the record, holds the
// rolling-back marker. Looking fails: INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<bool, UpdateError> rollback_under_way(const installation::InstallationRoot& root,
                                                    const SessionId& sessionId, platform::Env& env);

// A session whose rolled-back marker is there, whatever it holds, is never
// prepared or applied again: UPDATE_ALREADY_ROLLED_BACK.
std::expected<void, UpdateError> check_not_rolled_back(const UpdatePlan& plan, platform::Env& env);

// A marker that exists must hold the token (UPDATE_JOURNAL_MISMATCH
// otherwise); a missing one is written whole or not at all (a flushed
// temporary file renamed into place without replacing), then its folder is
// flushed. A write failure: INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<void, UpdateError> write_marker(const std::string& path, std::string_view token, platform::Env& env);
// The name a marker at `path` is written under before its rename: beside
// it, hidden, fixed (the staging directory's names are all the session's).
std::string marker_temporary(const std::string& path);

// write_marker for a step that may be put back: a marker this call writes
// is noted in `undo` as an entry of kind `kind` (UndoLog::Kind), to go
// again with the rest of the step; one found written is left as it stands.
std::expected<void, UpdateError> write_step_marker(const std::string& path, std::string_view token, UndoLog& undo,
                                                   UndoLog::Kind kind, platform::Env& env);

// How a file of the session's folders that this call made goes again when
// the call is put back: it is removed (one gone already counts) and its
// folder flushed, as its writing was, so that no power cut brings it back
// over a step put back.
UndoLog::Undo removal_put_back(const std::string& path, platform::Env& env);

// The marker exists and holds exactly the token; else UPDATE_JOURNAL_MISMATCH.
std::expected<void, UpdateError> check_marker(const std::string& path, std::string_view token, platform::Env& env);

// An installed-manifest document of at most 64 MiB (a link to one is read
// through); any failure is UPDATE_JOURNAL_MISMATCH. No field is checked
// beyond the reading.
std::expected<installation::InstalledManifest, UpdateError> read_manifest_file(const std::string& path,
                                                                               platform::Env& env);

// The installed manifest that the apply of `sessionId` set aside. A session
// id that is not a version-4 UUID text or a root that is not absolute:
// UPDATE_MANIFEST_INVALID, before anything is read.
std::expected<installation::InstalledManifest, UpdateError> read_previous_manifest(
    const installation::InstallationRoot& root, const SessionId& sessionId, platform::Env& env);

}  // namespace kestrune::update
