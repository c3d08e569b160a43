#include "lib/saved_installation_commands.h"

#include "common/text.h"
#include "download_api/store_session.h"
#include "installation/commit.h"
#include "installation/installed_manifest.h"
#include "lib/opened_installation.h"
#include "update/cleanup.h"
#include "update/content_checks.h"
#include "update/held_release.h"
#include "update/session_files.h"

namespace kestrune::lib {
namespace {

void remove_staging(const DownloaderRuntime& runtime, const OpenedInstallation& opened) {
  // Its outcome is not the command's: a staging root that stays is only
  // left for a later confirm. What an update step cut short left under its
  // temporary names goes too: the installation is confirmed on one release.
  const local_state::DownloadInstallationState& record = opened.record;
  (void)installation::remove_install_staging(opened.root, record.sessionId, record.releaseId, record.manifestSha256,
                                             *runtime.env);
  (void)update::remove_step_temporaries(opened.root, *runtime.env);
}

}  // namespace

CommandResult installation_state_task(const DownloaderRuntime& runtime) {
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::string("null");
  return local_state::serialize_download_state(**loaded);
}

CommandResult confirm_installation_task(const DownloaderRuntime& runtime) {
  auto opened = open_installation(runtime, {.noRecord = DownloaderError::StateInvalid});
  if (!opened) return std::unexpected(opened.error());
  local_state::DownloadInstallationState& record = opened->record;

  switch (record.status) {
    case local_state::DownloadInstallationStatus::TRANSFERRING:
      return std::unexpected(InstallationError::PayloadIncomplete);
    case local_state::DownloadInstallationStatus::CONFIRMED:
      remove_staging(runtime, *opened);
      return local_state::serialize_download_state(record);
    case local_state::DownloadInstallationStatus::INSTALLED_LOCAL: break;
  }
  // A rollback of the record's session that began and has not finished
  // (the program died in it, or it stopped on an obstacle it could not put
  // back, or before it saved its record) has left files of neither release,
  // or of the release before: nothing is confirmed until the rollback
  // command has finished it. No store is asked, nothing is saved.
  auto rolling_back = update::rollback_under_way(opened->root, record.sessionId, *runtime.env);
  if (!rolling_back) return std::unexpected(JobError(rolling_back.error()));
  if (*rolling_back) return std::unexpected(InstallationError::PayloadIncomplete);
  // The store is told that the record's release is installed, so the folder
  // must hold it: an update rolled back before its record was saved leaves
  // a record that names files no longer there.
  auto live = installation::read_installed_manifest(opened->root, *runtime.env);
  if (!live) return std::unexpected(JobError(live.error()));
  if (live->sessionId != record.sessionId || live->releaseId != record.releaseId ||
      live->manifestSha256 != record.manifestSha256) {
    return std::unexpected(JobError(InstallationError::JournalMismatch));
  }
  auto completed = download_api::StoreSession(runtime.state->session, runtime.download)
                       .complete_installation(record.sessionId.text(), record.manifestSha256.hex());
  if (!completed) return std::unexpected(completed.error());
  record.status = local_state::DownloadInstallationStatus::CONFIRMED;
  if (!runtime.state->store->upsert_download_state(record)) {
    return std::unexpected(StateError::StateUnavailable);
  }
  remove_staging(runtime, *opened);
  return local_state::serialize_download_state(record);
}

JobResult<std::string> rebind_installation_task(const std::string& destination, const DownloaderRuntime& runtime) {
  // The folder is spelt one way, and taken as it stands otherwise: not made
  // absolute, no link or letter case resolved. An installation whose apply
  // stopped half-way is the release that apply kept, with what it moved
  // aside in its backups.
  const StatusRule installed{{local_state::DownloadInstallationStatus::INSTALLED_LOCAL,
                              local_state::DownloadInstallationStatus::CONFIRMED},
                             CommandError::InstallationRebindNotAllowed};
  auto opened = open_installation(runtime, {.noRecord = DownloaderError::StateInvalid,
                                            .status = installed,
                                            .movedTo = text::trim_unicode_whitespace(destination),
                                            .readsRelease = true});
  if (!opened) return std::unexpected(opened.error());
  local_state::DownloadInstallationState& record = opened->record;
  const installation::InstallationRoot& root = opened->root;
  const update::HeldRelease& held = *opened->held;
  const installation::InstalledManifest& manifest = held.manifest;
  if (manifest.sessionId != record.sessionId || manifest.releaseId != record.releaseId ||
      manifest.manifestSha256 != record.manifestSha256) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  const std::string moved_aside = update::moved_aside_folder(root, held);
  if (auto intact = update::verify_installation_content(root, manifest, *runtime.env, moved_aside); !intact) {
    return std::unexpected(intact.error());
  }
  record.destination = root.path();
  if (auto saved = save_download_state(*runtime.state, record); !saved) return std::unexpected(saved.error());
  return local_state::serialize_download_state(record);
}

}  // namespace kestrune::lib
