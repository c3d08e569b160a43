/*
 * Takes the operation's lock before it loads the record, so that the record it checks is the one
 * the command goes on to work with. The folder's lock can only follow, as the folder is known from
 * the record or from `movedTo`. An error return on the way destroys the locks taken so far.
 */
#include "lib/opened_installation.h"

#include <algorithm>

#include "lib/chosen_destination.h"

namespace kestrune::lib {

JobResult<OpenedInstallation> open_installation(const DownloaderRuntime& runtime, const Opening& opening) {
  auto lock = InstallationLock::take(runtime);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(opening.noRecord);
  if (const auto& rule = opening.status;
      rule && std::ranges::find(rule->statuses, (*loaded)->status) == rule->statuses.end()) {
    return std::unexpected(rule->refused);
  }
  // The lock moves into the result: it is held for as long as the caller keeps the
  // OpenedInstallation.
  OpenedInstallation opened{std::move(*lock), std::move(**loaded), {}, std::nullopt};
  if (opening.movedTo) {
    auto root = installation_root_of(*opening.movedTo);
    if (!root) return std::unexpected(root.error());
    opened.root = std::move(*root);
  } else {
    opened.root = installation::InstallationRoot(opened.record.destination);
  }
  // Returns nothing: the opening goes on even when the folder could not be locked.
  opened.lock.hold_installation(opened.root, ParentFolder::MustExist, runtime);
  if (opening.readsRelease) {
    auto held = update::read_held_release(opened.root, *runtime.env);
    if (!held) return std::unexpected(held.error());
    opened.held = std::move(*held);
  }
  return opened;
}

}  // namespace kestrune::lib
