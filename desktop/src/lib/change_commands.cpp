#include "lib/change_commands.h"

#include <functional>
#include <future>
#include <optional>

#include "download_api/store_session.h"
#include "installation/installed_manifest.h"
#include "lib/opened_installation.h"
#include "lib/update_session.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/cleanup.h"
#include "update/content_checks.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/update_diff.h"

namespace kestrune::lib {
namespace {

using installation::InstalledManifest;
using update::ChangeKind;

JobError code_error(CommandError code) { return code; }

JobResult<void> save(const DownloaderRuntime& runtime, const local_state::DownloadInstallationState& record) {
  if (auto saved = save_download_state(*runtime.state, record); !saved) return std::unexpected(saved.error());
  return {};
}

// The store completes the installation of the applied release. An upgrade
// that it could not confirm has a code of its own; an update reports the
// store's.
JobResult<void> complete(ChangeKind kind, const DownloaderRuntime& runtime,
                         const local_state::DownloadInstallationState& record) {
  auto completed = download_api::StoreSession(runtime.state->session, runtime.download)
                       .complete_installation(record.sessionId.text(), record.manifestSha256.hex());
  if (completed) return {};
  if (const auto& own = update::codes_of(kind).remoteConfirmationFailed) return std::unexpected(code_error(*own));
  return std::unexpected(completed.error());
}

// The last steps of both roads: the store completes the release the record
// names (INSTALLED_LOCAL until then), the record becomes CONFIRMED, and the
// earlier sessions' folders are cleaned up, whatever that gives.
JobResult<local_state::DownloadInstallationState> complete_and_confirm(
    ChangeKind kind, const DownloaderRuntime& runtime, local_state::DownloadInstallationState record) {
  if (auto completed = complete(kind, runtime, record); !completed) return std::unexpected(completed.error());
  record.status = local_state::DownloadInstallationStatus::CONFIRMED;
  if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  (void)update::reconcile_other_updates(installation::InstallationRoot(record.destination), record.sessionId,
                                        *runtime.env);
  return record;
}

// What apply and rollback do with the store's change for the release they
// start from.
struct SessionStep {
  // The code when the store offers no change.
  CommandError none;
  // Besides being the session asked for, what the change must be (else the
  // flavour's SESSION_MISMATCH).
  std::function<bool(const update::SessionTarget&)> fits;
  // The step: apply_update, or rollback_update, which also takes the base
  // (the manifest the apply kept). A step that does not need the base lets
  // it go before it touches the files.
  std::function<std::expected<void, UpdateError>(const update::UpdatePlan&, InstalledManifest base,
                                                 std::span<const FileRecord>, const ReleaseIdentity&,
                                                 platform::Env&)>
      run;
};

// The store's change of `kind` for `base`, the session `sessionId`, planned
// afresh under `root` and handed to the step with the base. While the step
// runs, only the plan, the base (for as long as the step keeps it) and the
// target's files are held: the store's source manifest goes once the base
// is found equal to it, the diff and the object list once the plan is made.
// The target release, as the store resolved it.
JobResult<download_api::ResolvedDownload> take_session_step(ChangeKind kind,
                                                            const std::optional<SessionId>& sessionId,
                                                            const DownloaderRuntime& runtime,
                                                            const installation::InstallationRoot& root,
                                                            InstalledManifest base, const SessionStep& step) {
  auto answer = resolve_change(runtime, kind, base);
  if (!answer) return std::unexpected(answer.error());
  auto* change = std::get_if<download_api::AvailableResolution>(&*answer);
  if (change == nullptr) return std::unexpected(code_error(step.none));
  update::SessionTarget target = update::target_of(*change);
  if (target.sessionId != sessionId || !step.fits(target)) {
    return std::unexpected(code_error(update::codes_of(kind).sessionMismatch));
  }
  if (auto settled = update::settle_base_evidence(base, target, *change); !settled) {
    return std::unexpected(settled.error());
  }
  platform::Env& env = *runtime.env;
  update::UpdatePlan plan;
  {
    auto session = update::rebuild_session_plan(root.path(), base, target, env);
    if (!session) return std::unexpected(session.error());
    plan = std::move(session->plan);
  }
  std::vector<download_api::ResolvedObject>().swap(change->download.objects);
  if (auto done = step.run(plan, std::move(base), target.files, target.identity, env); !done) {
    return std::unexpected(done.error());
  }
  return std::move(change->download);
}

// The installation already carries the session: the apply is completed
// (it finds itself done, or writes what a crash left unwritten, so that a
// rollback stays possible), the files are checked, and the store is asked
// to complete the release. The record names the live release before the
// store is asked, so that it never says "the former release, confirmed"
// over the new files.
JobResult<local_state::DownloadInstallationState> finish_apply(ChangeKind kind, const SessionId& sessionId,
                                                               OpenedInstallation opened,
                                                               const InstalledManifest& live,
                                                               const DownloaderRuntime& runtime) {
  platform::Env& env = *runtime.env;
  const installation::InstallationRoot& root = opened.root;
  auto previous = update::read_previous_manifest(root, sessionId, env);
  if (!previous) return std::unexpected(previous.error());

  const std::string applied = platform::join_path(root.session_staging(sessionId.text()),
                                                  update::marker_file_name(update::Marker::Applied));
  std::optional<update::SessionPlan> session;
  if (!env.files().lstat(applied)) {
    // The plan the session was prepared with, rebuilt from what the
    // installation holds: the previous manifest the apply kept and the
    // target manifest it wrote. The session's journal then tells whether it
    // is the plan that was prepared.
    const update::SessionTarget target = update::target_of(*previous, live);
    auto rebuilt = update::rebuild_session_plan(root.path(), *previous, target, env);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (auto done = update::apply_update(rebuilt->plan, target.files, target.identity, env); !done) {
      return std::unexpected(done.error());
    }
    session = std::move(*rebuilt);
  }
  // The diff of the plan when there is one, else computed here.
  auto content = session ? update::check_update_content(root, live, session->diff, env)
                         : update::check_update_content(root, *previous, live, env);
  if (!content) return std::unexpected(content.error());
  local_state::DownloadInstallationState record = std::move(opened.record);
  // A record that names another installation than the live one is replaced.
  if (record != local_state::installation_record(live.sessionId, live, record.destination, record.status)) {
    record = local_state::installation_record(live.sessionId, live, root.path(),
                                              local_state::DownloadInstallationStatus::INSTALLED_LOCAL);
    if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  }
  return complete_and_confirm(kind, runtime, std::move(record));
}

// The previous manifest that session `sessionId` kept; none for an argument
// that names no session.
std::expected<InstalledManifest, UpdateError> previous_of(const installation::InstallationRoot& root,
                                                          const std::optional<SessionId>& sessionId,
                                                          platform::Env& env) {
  if (!sessionId) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  return update::read_previous_manifest(root, *sessionId, env);
}

}  // namespace

// The session id argument is checked here, once: one that is not a version-4
// UUID names no session, and every comparison with it fails as it does for
// an id that no session has.
JobResult<local_state::DownloadInstallationState> apply_change(ChangeKind kind, const std::string& sessionIdText,
                                                               const DownloaderRuntime& runtime) {
  const std::optional<SessionId> sessionId = SessionId::from_text(sessionIdText);
  const update::ChangeCodes& codes = update::codes_of(kind);
  auto opened = open_installation(runtime, {.noRecord = codes.confirmedInstallationRequired});
  if (!opened) return std::unexpected(opened.error());
  platform::Env& env = *runtime.env;
  const installation::InstallationRoot root = opened->root;

  auto live = installation::read_installed_manifest(root, env);
  if (live && live->sessionId == sessionId)
    return finish_apply(kind, live->sessionId, std::move(*opened), *live, runtime);

  if (opened->record.status != local_state::DownloadInstallationStatus::CONFIRMED) {
    return std::unexpected(code_error(codes.confirmedInstallationRequired));
  }
  // An apply that stopped after it moved the installed manifest aside
  // continues from the one it kept.
  InstalledManifest current;
  if (live) {
    current = std::move(*live);
  } else if (auto kept = previous_of(root, sessionId, env)) {
    current = std::move(*kept);
  } else {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  const auto edition_rule = [&, edition = current.editionId](const update::SessionTarget& target) {
    return update::edition_rule_holds(kind, edition, target.identity.editionId);
  };
  const auto apply = [](const update::UpdatePlan& plan, InstalledManifest base, std::span<const FileRecord> files,
                        const ReleaseIdentity& identity, platform::Env& step_env) {
    base = InstalledManifest{};
    return update::apply_update(plan, files, identity, step_env);
  };
  auto applied = take_session_step(kind, sessionId, runtime, root, std::move(current),
                                   {codes.notAvailable, edition_rule, apply});
  if (!applied) return std::unexpected(applied.error());

  local_state::DownloadInstallationState record = local_state::installation_record(
      applied->sessionId, *applied, root.path(), local_state::DownloadInstallationStatus::INSTALLED_LOCAL);
  if (auto saved = save(runtime, record); !saved) return std::unexpected(saved.error());
  return complete_and_confirm(kind, runtime, std::move(record));
}

JobResult<local_state::DownloadInstallationState> rollback_change(ChangeKind kind, const std::string& sessionIdText,
                                                                  const DownloaderRuntime& runtime) {
  const std::optional<SessionId> sessionId = SessionId::from_text(sessionIdText);
  const update::ChangeCodes& codes = update::codes_of(kind);
  auto opened = open_installation(
      runtime,
      {.noRecord = codes.rollbackNotAllowed,
       .status = StatusRule{{local_state::DownloadInstallationStatus::INSTALLED_LOCAL}, codes.rollbackNotAllowed}});
  if (!opened) return std::unexpected(opened.error());
  platform::Env& env = *runtime.env;
  const local_state::DownloadInstallationState& record = opened->record;
  const installation::InstallationRoot& root = opened->root;
  // The manifest the apply kept, read once for every use below, beside the
  // live one (each is a whole release's document).
  std::future<std::expected<InstalledManifest, UpdateError>> kept = std::async(
      [&] { return previous_of(root, sessionId, env); });

  // The release the rollback takes away: the live one; or, when the files
  // are back already but the record still names the session (a rollback
  // stopped before it saved the record), the one the record names. The
  // live manifest is not held past this: the rollback reads it afresh.
  ReleaseId applied_release;
  std::expected<InstalledManifest, UpdateError> previous;
  {
    auto live = installation::read_installed_manifest(root, env);
    previous = kept.get();
    if (!live) return std::unexpected(live.error());
    applied_release = live->releaseId;
    if (live->sessionId != sessionId) {
      const bool back = record.sessionId == sessionId && previous &&
                        installation::installed_manifests_equal(*live, *previous);
      if (!back) return std::unexpected(code_error(codes.sessionMismatch));
      applied_release = record.releaseId;
    }
  }
  if (!previous) return std::unexpected(previous.error());
  const auto takes_away_applied = [&](const update::SessionTarget& target) {
    return target.identity.releaseId == applied_release;
  };
  const ReleaseIdentity previous_release = *previous;
  SessionId previous_session = previous->sessionId;
  auto undone = take_session_step(kind, sessionId, runtime, root, std::move(*previous),
                                  {codes.rollbackNotAllowed, takes_away_applied, &update::rollback_update});
  if (!undone) return std::unexpected(undone.error());
  const local_state::DownloadInstallationState restored = local_state::installation_record(
      std::move(previous_session), previous_release, root.path(),
      local_state::DownloadInstallationStatus::CONFIRMED);
  if (auto saved = save(runtime, restored); !saved) return std::unexpected(saved.error());
  (void)update::cleanup_update_dirs(root, *sessionId, env);
  return restored;
}

namespace {

CommandResult answer(const JobResult<local_state::DownloadInstallationState>& result) {
  if (!result) return std::unexpected(result.error());
  return local_state::serialize_download_state(*result);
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

}  // namespace kestrune::lib
