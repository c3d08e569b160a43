#include "lib/change_commands.h"

#include "download_api/store_session.h"
#include "installation/installed_manifest.h"
#include "lib/installation_lock.h"
#include "lib/update_session.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/base_evidence.h"
#include "update/cleanup.h"
#include "update/content_checks.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/update_diff.h"

namespace kestrune {
namespace {

using installation::InstalledManifest;
using update::ChangeKind;

JobError code_error(CommandError code) { return code; }

update::TargetIdentity identity_of(const InstalledManifest& manifest) {
  return {manifest.releaseId, manifest.editionId, manifest.version, manifest.manifestSha256};
}

DownloadInstallationState record_of(const InstalledManifest& manifest, std::string destination,
                                    DownloadInstallationStatus status) {
  return {manifest.sessionId, manifest.releaseId, manifest.manifestSha256, std::move(destination), status};
}

bool carries(const DownloadInstallationState& record, const InstalledManifest& manifest) {
  return record.sessionId == manifest.sessionId && record.releaseId == manifest.releaseId &&
         record.manifestSha256 == manifest.manifestSha256;
}

JobResult<void> save(const DownloaderRuntime& runtime, const DownloadInstallationState& record) {
  if (auto saved = save_download_state(*runtime.state, record); !saved) return std::unexpected(saved.error());
  return {};
}

// The store completes the installation of the applied release. An upgrade
// that it could not confirm has a code of its own; an update reports the
// store's.
JobResult<void> complete(ChangeKind kind, const DownloaderRuntime& runtime, const DownloadInstallationState& record) {
  auto completed = StoreSession(runtime.state->session, runtime.download)
                       .complete_installation(record.sessionId, record.manifestSha256);
  if (completed) return {};
  if (const auto& own = update::codes_of(kind).remoteConfirmationFailed) return std::unexpected(code_error(*own));
  return std::unexpected(completed.error());
}

// The last steps of both roads: the store completes the release the record
// names (INSTALLED_LOCAL until then), the record becomes CONFIRMED, and the
// earlier sessions' folders are cleaned up, whatever that gives.
JobResult<DownloadInstallationState> complete_and_confirm(ChangeKind kind, const DownloaderRuntime& runtime,
                                                          DownloadInstallationState record) {
  if (auto completed = complete(kind, runtime, record); !completed) return std::unexpected(completed.error());
  record.status = DownloadInstallationStatus::CONFIRMED;
  if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  (void)update::reconcile_other_updates(record.destination, record.sessionId, *runtime.env);
  return record;
}

// The plan of an applied session, rebuilt from what the installation holds:
// the previous manifest the apply kept and the target manifest it wrote.
// The session's journal then tells whether it is the plan that was prepared.
JobResult<update::UpdatePlan> plan_from_manifests(const std::string& root, const InstalledManifest& previous,
                                                  const InstalledManifest& live, const std::vector<ManifestFile>& files,
                                                  platform::Env& env) {
  auto diff = update::compute_update_diff(previous, files);
  if (!diff) return std::unexpected(diff.error());
  auto plan = update::build_update_plan(
      {root, live.sessionId, previous.releaseId, live.releaseId, live.manifestSha256}, *diff, env);
  if (!plan) return std::unexpected(plan.error());
  return std::move(*plan);
}

// The store's change of `kind` for the installed release, or none (an
// update's "up to date", an upgrade's "pending").
JobResult<std::optional<AvailableResolution>> available_change(ChangeKind kind, const DownloaderRuntime& runtime,
                                                               const InstalledManifest& installed) {
  auto answer = resolve_change(runtime, kind, installed);
  if (!answer) return std::unexpected(answer.error());
  if (auto* available = std::get_if<AvailableResolution>(&*answer)) return std::move(*available);
  return std::nullopt;
}

// The store's change, checked against the installation's current release:
// the session that was asked for, and the base that the store has on
// record.
struct Change {
  AvailableResolution resolution;
  update::UpdatePlan plan;
};

JobResult<Change> plan_change(const std::string& root, const InstalledManifest& current,
                              AvailableResolution resolution, platform::Env& env) {
  if (auto evidence = update::check_base_evidence(current, update::source_of(resolution)); !evidence) {
    return std::unexpected(evidence.error());
  }
  const ResolvedDownload& target = resolution.download;
  auto diff = update::compute_update_diff(current, target.files);
  if (!diff) return std::unexpected(diff.error());
  auto plan = update::build_update_plan(
      {root, target.sessionId, resolution.sourceReleaseId, target.releaseId, target.manifestSha256}, *diff, env);
  if (!plan) return std::unexpected(plan.error());
  return Change{std::move(resolution), std::move(*plan)};
}

// The installation already carries the session: the apply is completed
// (it finds itself done, or writes what a crash left unwritten, so that a
// rollback stays possible), the files are checked, and the store is asked
// to complete the release. The record names the live release before the
// store is asked, so that it never says "the former release, confirmed"
// over the new files.
JobResult<DownloadInstallationState> finish_apply(ChangeKind kind, const std::string& sessionId,
                                                  DownloadInstallationState record, const InstalledManifest& live,
                                                  const DownloaderRuntime& runtime) {
  platform::Env& env = *runtime.env;
  const std::string root = record.destination;
  auto previous = update::read_previous_manifest(root, sessionId, env);
  if (!previous) return std::unexpected(previous.error());

  const std::string applied = platform::join_path(update::session_staging_dir(root, sessionId),
                                                 update::marker_file_name(update::Marker::Applied));
  if (!env.files().lstat(applied)) {
    const auto files = update::to_file_entries(live.files);
    auto plan = plan_from_manifests(root, *previous, live, files, env);
    if (!plan) return std::unexpected(plan.error());
    if (auto done = update::apply_update(*plan, files, identity_of(live), env); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto content = update::check_update_content(root, *previous, live, env); !content) {
    return std::unexpected(content.error());
  }
  if (!carries(record, live)) {
    record = record_of(live, root, DownloadInstallationStatus::INSTALLED_LOCAL);
    if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  }
  return complete_and_confirm(kind, runtime, std::move(record));
}

}  // namespace

JobResult<DownloadInstallationState> apply_change(ChangeKind kind, const std::string& sessionId,
                                                  const DownloaderRuntime& runtime) {
  auto lock = InstallationLock::take(runtime);
  if (!lock) return std::unexpected(lock.error());
  const update::ChangeCodes& codes = update::codes_of(kind);
  platform::Env& env = *runtime.env;
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(code_error(codes.confirmedInstallationRequired));
  DownloadInstallationState record = std::move(**loaded);
  const std::string root = record.destination;
  lock->hold_installation(root, ParentFolder::MustExist, runtime);

  auto live = installation::read_installed_manifest(root, env);
  if (live && live->sessionId == sessionId) return finish_apply(kind, sessionId, std::move(record), *live, runtime);

  if (record.status != DownloadInstallationStatus::CONFIRMED) {
    return std::unexpected(code_error(codes.confirmedInstallationRequired));
  }
  // An apply that stopped after it moved the installed manifest aside
  // continues from the one it kept.
  InstalledManifest current;
  if (live) {
    current = std::move(*live);
  } else if (auto kept = update::read_previous_manifest(root, sessionId, env)) {
    current = std::move(*kept);
  } else {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  auto resolution = available_change(kind, runtime, current);
  if (!resolution) return std::unexpected(resolution.error());
  if (!*resolution) return std::unexpected(code_error(codes.notAvailable));
  const ResolvedDownload& target = (*resolution)->download;
  if (target.sessionId != sessionId || !update::edition_rule_holds(kind, current.editionId, target.editionId)) {
    return std::unexpected(code_error(codes.sessionMismatch));
  }
  auto change = plan_change(root, current, std::move(**resolution), env);
  if (!change) return std::unexpected(change.error());
  const ResolvedDownload& applied = change->resolution.download;
  if (auto done = update::apply_update(change->plan, applied.files, update::target_identity(applied), env); !done) {
    return std::unexpected(done.error());
  }

  record = {applied.sessionId, applied.releaseId, applied.manifestSha256, root,
            DownloadInstallationStatus::INSTALLED_LOCAL};
  if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  return complete_and_confirm(kind, runtime, std::move(record));
}

JobResult<DownloadInstallationState> rollback_change(ChangeKind kind, const std::string& sessionId,
                                                     const DownloaderRuntime& runtime) {
  auto lock = InstallationLock::take(runtime);
  if (!lock) return std::unexpected(lock.error());
  const update::ChangeCodes& codes = update::codes_of(kind);
  platform::Env& env = *runtime.env;
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->status != DownloadInstallationStatus::INSTALLED_LOCAL) {
    return std::unexpected(code_error(codes.rollbackNotAllowed));
  }
  DownloadInstallationState record = std::move(**loaded);
  const std::string root = record.destination;
  lock->hold_installation(root, ParentFolder::MustExist, runtime);
  auto live = installation::read_installed_manifest(root, env);
  if (!live) return std::unexpected(live.error());

  // The release the rollback takes away: the live one; or, when the files
  // are back already but the record still names the session (a rollback
  // stopped before it saved the record), the one the record names.
  std::string applied_release = live->releaseId;
  if (live->sessionId != sessionId) {
    auto kept = update::read_previous_manifest(root, sessionId, env);
    const bool back = record.sessionId == sessionId && kept && installation::installed_manifests_equal(*live, *kept);
    if (!back) return std::unexpected(code_error(codes.sessionMismatch));
    applied_release = record.releaseId;
  }
  auto previous = update::read_previous_manifest(root, sessionId, env);
  if (!previous) return std::unexpected(previous.error());
  auto resolution = available_change(kind, runtime, *previous);
  if (!resolution) return std::unexpected(resolution.error());
  if (!*resolution) return std::unexpected(code_error(codes.rollbackNotAllowed));
  const ResolvedDownload& target = (*resolution)->download;
  if (target.sessionId != sessionId || target.releaseId != applied_release) {
    return std::unexpected(code_error(codes.sessionMismatch));
  }
  auto change = plan_change(root, *previous, std::move(**resolution), env);
  if (!change) return std::unexpected(change.error());
  const ResolvedDownload& undone = change->resolution.download;
  if (auto done = update::rollback_update(change->plan, undone.files, update::target_identity(undone), env); !done) {
    return std::unexpected(done.error());
  }
  record = record_of(*previous, root, DownloadInstallationStatus::CONFIRMED);
  if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  (void)update::cleanup_update_dirs(root, sessionId, env);
  return record;
}

namespace {

CommandResult answer(const JobResult<DownloadInstallationState>& result) {
  if (!result) return std::unexpected(result.error());
  return serialize_download_state(*result);
}

}  // namespace

CommandResult apply_update_task(const std::string& sessionId, const DownloaderRuntime& runtime) {
  return answer(apply_change(ChangeKind::Update, sessionId, runtime));
}

CommandResult apply_upgrade_task(const std::string& sessionId, const DownloaderRuntime& runtime) {
  return answer(apply_change(ChangeKind::Upgrade, sessionId, runtime));
}

CommandResult rollback_update_task(const std::string& sessionId, const DownloaderRuntime& runtime) {
  return answer(rollback_change(ChangeKind::Update, sessionId, runtime));
}

CommandResult rollback_upgrade_task(const std::string& sessionId, const DownloaderRuntime& runtime) {
  return answer(rollback_change(ChangeKind::Upgrade, sessionId, runtime));
}

}  // namespace kestrune
