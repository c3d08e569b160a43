#include "lib/update_session.h"

#include "download_api/store_session.h"
#include "update/base_evidence.h"
#include "update/session_files.h"

namespace kestrune {
namespace {

// Both flavours' answers, as one.
template <typename Resolution>
JobResult<ChangeResolution> widened(std::expected<Resolution, ApiError> resolved) {
  if (!resolved) return std::unexpected(resolved.error());
  return std::visit([](auto&& answer) { return ChangeResolution(std::move(answer)); }, std::move(*resolved));
}

}  // namespace

JobResult<DownloadInstallationState> load_confirmed_record(const DownloaderRuntime& runtime,
                                                           update::ChangeKind kind) {
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->status != DownloadInstallationStatus::CONFIRMED) {
    return std::unexpected(update::codes_of(kind).confirmedInstallationRequired);
  }
  return std::move(**loaded);
}

JobResult<ChangeResolution> resolve_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                           const installation::InstalledManifest& installed) {
  StoreSession store(runtime.state->session, runtime.download);
  if (kind == update::ChangeKind::Update) {
    return widened(store.resolve_update_download(installed.releaseId, installed.manifestSha256));
  }
  return widened(store.resolve_upgrade_download(installed.releaseId, installed.manifestSha256));
}

JobResult<InstallationChange> resolve_installation_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                                          InstallationLock& lock) {
  auto record = load_confirmed_record(runtime, kind);
  if (!record) return std::unexpected(record.error());
  const std::string& root = record->destination;
  lock.hold_installation(root, ParentFolder::MustExist, runtime);

  auto held = update::read_held_release(root, *runtime.env);
  if (!held) return std::unexpected(held.error());
  auto resolved = resolve_change(runtime, kind, held->manifest);
  if (!resolved) return std::unexpected(resolved.error());
  if (held->manifestSetAside) {
    const auto* available = std::get_if<AvailableResolution>(&*resolved);
    if (available == nullptr || available->download.sessionId != *held->unfinishedApply) {
      return std::unexpected(update::codes_of(kind).sessionMismatch);
    }
  }
  return InstallationChange{root, std::move(*held), std::move(*resolved)};
}

JobResult<SessionPlan> plan_session(update::ChangeKind kind, const std::string& root,
                                    const installation::InstalledManifest& installed,
                                    AvailableResolution resolution, platform::Env& env) {
  SessionPlan session;
  session.resolution = std::move(resolution);
  const ResolvedDownload& target = session.target();
  if (!update::edition_rule_holds(kind, installed.editionId, target.editionId)) {
    return std::unexpected(update::codes_of(kind).editionMismatch);
  }
  // Views into the session's own resolution, which stays where it is.
  const update::ResolutionSource source = update::source_of(session.resolution);
  if (auto evidence = update::check_base_evidence(installed, source); !evidence) {
    return std::unexpected(evidence.error());
  }
  auto diff = update::compute_update_diff(installed, target.files);
  if (!diff) return std::unexpected(diff.error());
  session.diff = std::move(*diff);
  const update::PlanRequest request{root, target.sessionId, session.resolution.sourceReleaseId, target.releaseId,
                                    target.manifestSha256};
  auto plan = update::build_update_plan(request, session.diff, env);
  if (!plan) return std::unexpected(plan.error());
  session.plan = std::move(*plan);
  session.applyBegun =
      update::check_marker(update::marker_path(session.plan, update::Marker::Applying), session.plan.planSha256, env)
          .has_value();
  if (session.applyBegun) return session;
  auto sources = update::find_local_object_sources(root, source, session.diff, env);
  if (!sources) return std::unexpected(sources.error());
  session.localSources = std::move(*sources);
  return session;
}

}  // namespace kestrune
