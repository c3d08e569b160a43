/*
 * Reads back and writes the small files that steer an update session: its journal, its markers and
 * the manifest of the previous release. Reading turns a missing, unreadable or differing file into
 * a mismatch, while a failed write step is reported as an unavailable filesystem.
 * write_step_marker looks first, notes the undo and then hands over to write_marker, which falls
 * back to check_marker whenever a marker already stands. Nothing is kept in memory between calls;
 * the disk, reached through the Env passed in, holds the state.
 */
#include "update/session_files.h"

#include "installation/durable_file.h"
#include "installation/strict_document.h"
#include "platform/file_contents.h"
#include "platform/path_components.h"
#include "update/tree_moves.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;

}  // namespace

std::expected<void, UpdateError> verify_update_journal(const std::string& path, const UpdateJournal& expected,
                                                       platform::Env& env) {
  const auto text = platform::read_regular_file(env.files(), path, kJournalLimit, /*follow_links=*/true);
  if (!text) return std::unexpected(kMismatch);
  // Parsed values are compared, not bytes, so a line feed after the journal does not make it
  // another one.
  const auto journal = parse_update_journal(*text);
  if (!journal || *journal != expected) return std::unexpected(kMismatch);
  return {};
}

std::expected<void, UpdateError> verify_update_journal(const UpdatePlan& plan, platform::Env& env) {
  return verify_update_journal(plan.journalPath, expected_update_journal(plan), env);
}

std::string UpdatePlan::marker(Marker marker) const {
  return platform::join_path(stagingDir, marker_file_name(marker));
}

std::expected<bool, UpdateError> marker_present(const UpdatePlan& plan, Marker marker, platform::Env& env) {
  const std::string path = plan.marker(marker);
  auto present = entry_present(path, env);
  // Passes on either the error of a failed look or a plain false; only a marker that is there has
  // content to compare.
  if (!present || !*present) return present;
  if (auto checked = check_marker(path, plan.planSha256, env); !checked) return std::unexpected(checked.error());
  return true;
}

std::expected<bool, UpdateError> rollback_under_way(const installation::InstallationRoot& root,
                                                    const SessionId& sessionId, platform::Env& env) {
  // Built from root and session id alone, without a plan, so there is no hash to compare: presence
  // by itself answers.
  const std::string staging = root.session_staging(sessionId.text());
  return entry_present(platform::join_path(staging, marker_file_name(Marker::RollingBack)), env);
}

std::expected<void, UpdateError> check_not_rolled_back(const UpdatePlan& plan, platform::Env& env) {
  auto rolled_back = entry_present(plan.marker(Marker::RolledBack), env);
  if (!rolled_back) return std::unexpected(rolled_back.error());
  if (*rolled_back) return std::unexpected(UpdateError::Kind::AlreadyRolledBack);
  return {};
}

std::expected<void, UpdateError> write_marker(const std::string& path, std::string_view token, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  // A stat that fails for whatever reason goes on to the write. The rename below does not replace,
  // so a marker standing there after all is still compared, not overwritten.
  if (fs.stat(path)) return check_marker(path, token, env);

  const std::string folder = platform::containing_directory(path);
  // Written whole under a name of its own, then moved into place: a marker
  // is complete or absent, never torn. The temporary name is fixed, and
  // what a crash left under it is dropped first.
  const std::string temporary = marker_temporary(path);
  if (temporary.empty()) return std::unexpected(kUnavailable);
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
    return std::unexpected(kUnavailable);
  }
  bool created = false;
  if (!installation::write_new_file(fs, temporary, token, created)) {
    (void)fs.remove_file(temporary);
    return std::unexpected(kUnavailable);
  }
  auto renamed = fs.rename_no_replace(temporary, path);
  if (!renamed) {
    (void)fs.remove_file(temporary);
    // Written meanwhile by another writer: its marker decides.
    if (renamed.error().already_exists()) return check_marker(path, token, env);
    return std::unexpected(kUnavailable);
  }
  // The new name is sure to outlast a power cut only once the folder is flushed. If that fails,
  // the error is returned although the marker already stands under its final name.
  if (!fs.sync_directory(folder)) return std::unexpected(kUnavailable);
  return {};
}

// For "/s/applied.marker" this gives "/s/.applied.marker.tmp". Staying in the same folder keeps
// the rename within one filesystem. A path without a last component gives an empty string, which
// write_marker refuses.
std::string marker_temporary(const std::string& path) {
  const auto name = platform::last_component(path);
  if (!name) return {};
  return platform::join_path(platform::containing_directory(path), "." + std::string(*name) + ".tmp");
}

std::expected<void, UpdateError> write_step_marker(const std::string& path, std::string_view token, UndoLog& undo,
                                                   UndoLog::Kind kind, platform::Env& env) {
  auto present = entry_present(path, env);
  if (!present) return std::unexpected(present.error());
  // Noted before it is written: a write that fails after the marker is in
  // place (its folder's flush) leaves it to go again too.
  if (!*present) undo.add(kind, removal_put_back(path, env));
  return write_marker(path, token, env);
}

UndoLog::Undo removal_put_back(const std::string& path, platform::Env& env) {
  // The path is copied but env is held by reference, so env must outlive the log that keeps this
  // undo.
  return [path, &env] {
    auto removed = env.files().remove_file(path);
    if (!removed && !removed.error().not_found()) return PutBack::Held;
    // Flushed even when the file was already gone, since an earlier removal may not have reached
    // the disk.
    if (!env.files().sync_directory(platform::containing_directory(path))) return PutBack::Held;
    return PutBack::Back;
  };
}

std::expected<void, UpdateError> check_marker(const std::string& path, std::string_view token, platform::Env& env) {
  // The token's own length is the read limit: with a 64-character hash as token, a file of 65
  // bytes is refused.
  const auto content = platform::read_regular_file(env.files(), path, token.size(), /*follow_links=*/true);
  if (!content || !marker_holds(*content, token)) return std::unexpected(kMismatch);
  return {};
}

std::expected<installation::InstalledManifest, UpdateError> read_manifest_file(const std::string& path,
                                                                               platform::Env& env) {
  auto manifest = installation::read_installed_manifest_document(env.files(), path, /*follow_links=*/true);
  if (!manifest) return std::unexpected(kMismatch);
  return std::move(*manifest);
}

std::expected<installation::InstalledManifest, UpdateError> read_previous_manifest(
    const installation::InstallationRoot& root, const SessionId& sessionId, platform::Env& env) {
  // Checked before any path is built: a relative root would depend on the working directory, and
  // an empty id names no session.
  if (sessionId.empty() || !platform::is_absolute_path(root.path())) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  return read_manifest_file(platform::join_path(root.session_backup(sessionId.text()), kPreviousManifestName), env);
}

}  // namespace kestrune::update
