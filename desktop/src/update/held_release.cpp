#include "update/held_release.h"

#include "common/text.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/session_files.h"
#include "update/tree_moves.h"
#include "update/update_plan.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// Whether the apply of session `id` has begun and was neither finished nor
// undone.
std::expected<bool, UpdateError> unfinished(const installation::InstallationRoot& root, const SessionId& id,
                                            platform::Env& env) {
  const std::string staging = root.session_staging(id.text());
  for (const Marker marker : {Marker::Applied, Marker::RolledBack}) {
    auto found = entry_present(platform::join_path(staging, marker_file_name(marker)), env);
    if (!found) return std::unexpected(found.error());
    if (*found) return false;
  }
  return entry_present(platform::join_path(staging, marker_file_name(Marker::Applying)), env);
}

}  // namespace

std::expected<std::optional<SessionId>, UpdateError> find_unfinished_apply(
    const installation::InstallationRoot& root, platform::Env& env) {
  const std::string backups = root.update_backups();
  auto sessions = entry_present(backups, env);
  if (!sessions) return std::unexpected(sessions.error());
  if (!*sessions) return std::nullopt;

  auto names = platform::list_directory_sorted(env.files(), backups);
  if (!names) return std::unexpected(kUnavailable);
  std::optional<SessionId> found;
  for (const std::string& name : *names) {
    if (!text::is_valid_utf8(name)) continue;
    const auto id = SessionId::from_text(name);
    if (!id) continue;
    auto stopped = unfinished(root, *id, env);
    if (!stopped) return std::unexpected(stopped.error());
    if (!*stopped) continue;
    // One apply at a time works on an installation; two claims are no answer.
    if (found) return std::nullopt;
    found = *id;
  }
  return found;
}

std::expected<HeldRelease, UpdateError> read_held_release(const installation::InstallationRoot& root,
                                                          platform::Env& env) {
  auto live = installation::read_installed_manifest(root, env);
  if (live) {
    // Only a help for the checks of its files: when it cannot be told, they
    // are looked for at their own paths alone.
    auto apply = find_unfinished_apply(root, env);
    return HeldRelease{std::move(*live), apply ? std::move(*apply) : std::nullopt};
  }
  // Only a missing (or unreadable) manifest is looked behind; a root that
  // is no installation folder stays what it is.
  if (live.error() != InstallationError::JournalMismatch) return std::unexpected(live.error());
  auto present = entry_present(root.installed_manifest(), env);
  if (!present || *present) return std::unexpected(live.error());
  auto apply = find_unfinished_apply(root, env);
  if (!apply || !*apply) return std::unexpected(live.error());
  auto previous = read_previous_manifest(root, **apply, env);
  if (!previous) return std::unexpected(live.error());
  if (auto checked = installation::check_installed_manifest(root, *previous); !checked) {
    return std::unexpected(checked.error());
  }
  return HeldRelease{std::move(*previous), std::move(*apply), true};
}

std::string moved_aside_folder(const installation::InstallationRoot& root, const HeldRelease& held) {
  if (!held.unfinishedApply || held.manifest.sessionId == *held.unfinishedApply) return {};
  return root.session_backup(held.unfinishedApply->text());
}

}  // namespace kestrune::update
