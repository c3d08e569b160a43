#include "update/held_release.h"

#include "common/text.h"
#include "common/uuid.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/session_files.h"
#include "update/tree_moves.h"
#include "update/update_plan.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// Whether the apply of session `id` set the manifest aside and stopped
// before it was done or undone.
std::expected<bool, UpdateError> stopped_after_setting_aside(const std::string& root, const std::string& id,
                                                            platform::Env& env) {
  const std::string staging = session_staging_dir(root, id);
  const auto present = [&](const std::string& path) { return entry_present(path, env); };
  auto kept = present(platform::join_path(session_backup_dir(root, id), kPreviousManifestName));
  if (!kept || !*kept) return kept;
  for (const Marker marker : {Marker::Applied, Marker::RolledBack}) {
    auto found = present(platform::join_path(staging, marker_file_name(marker)));
    if (!found) return std::unexpected(found.error());
    if (*found) return false;
  }
  return present(platform::join_path(staging, marker_file_name(Marker::Applying)));
}

}  // namespace

std::expected<std::optional<std::string>, UpdateError> find_interrupted_apply(const std::string& root,
                                                                             platform::Env& env) {
  auto live = entry_present(installation::installed_manifest_path(root), env);
  if (!live) return std::unexpected(live.error());
  const std::string backups = backups_root(root);
  auto sessions = entry_present(backups, env);
  if (!sessions) return std::unexpected(sessions.error());
  if (*live || !*sessions) return std::nullopt;

  auto names = platform::list_directory_sorted(env.files(), backups);
  if (!names) return std::unexpected(kUnavailable);
  std::optional<std::string> found;
  for (const std::string& name : *names) {
    if (!text::is_valid_utf8(name) || !uuid::is_v4_text(name)) continue;
    auto stopped = stopped_after_setting_aside(root, name, env);
    if (!stopped) return std::unexpected(stopped.error());
    if (!*stopped) continue;
    // Only one apply can have taken the manifest; two claims are no answer.
    if (found) return std::nullopt;
    found = name;
  }
  return found;
}

std::expected<HeldRelease, UpdateError> read_held_release(const std::string& root, platform::Env& env) {
  auto live = installation::read_installed_manifest(root, env);
  if (live) return HeldRelease{std::move(*live), std::nullopt};
  // Only a missing (or unreadable) manifest is looked behind; a root that
  // is no installation folder stays what it is.
  if (live.error() != InstallationError::JournalMismatch) return std::unexpected(live.error());
  auto interrupted = find_interrupted_apply(root, env);
  if (!interrupted || !*interrupted) return std::unexpected(live.error());
  auto previous = read_previous_manifest(root, **interrupted, env);
  if (!previous) return std::unexpected(live.error());
  if (auto checked = installation::check_installed_manifest(root, *previous); !checked) {
    return std::unexpected(checked.error());
  }
  return HeldRelease{std::move(*previous), std::move(*interrupted)};
}

}  // namespace kestrune::update
