/*
 * Turns an installed release and the store's answer for it into a ChangeSession.
 * resolve_installation_change opens the installation first and asks the store about the manifest
 * it holds. diff_change then compares that manifest with the target, plan_diffed_change derives
 * the plan and reads the applying marker, and find_local_sources adds the sources. These last
 * three run in that order because each reads fields of the session that an earlier one filled.
 * plan_change and plan_change_session chain them, and the first failure ends the chain.
 */
#include "lib/update_session.h"

#include "download_api/store_session.h"
#include "update/base_evidence.h"
#include "update/session_files.h"
#include "update/session_plan.h"

namespace kestrune::lib {
namespace {

// Both flavours' answers, as one.
template <typename Resolution>
JobResult<ChangeResolution> widened(std::expected<Resolution, ApiError> resolved) {
  if (!resolved) return std::unexpected(resolved.error());
  // The visitor moves whichever answer the flavour's variant holds into the wider one, so callers
  // deal with a single type. An alternative that ChangeResolution cannot hold fails to compile.
  return std::visit([](auto&& answer) { return ChangeResolution(std::move(answer)); }, std::move(*resolved));
}

}  // namespace

JobResult<ChangeResolution> resolve_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                           const installation::InstalledManifest& installed) {
  download_api::StoreSession store(runtime.state->session, runtime.download);
  // Both requests identify the installed release by its id and manifest hash. Any kind other than
  // Update takes the upgrade route.
  if (kind == update::ChangeKind::Update) {
    return widened(store.resolve_update_download(installed.releaseId.text(), installed.manifestSha256.hex()));
  }
  return widened(store.resolve_upgrade_download(installed.releaseId.text(), installed.manifestSha256.hex()));
}

JobResult<InstallationChange> resolve_installation_change(const DownloaderRuntime& runtime,
                                                          update::ChangeKind kind) {
  // One code serves both a missing record and a record in another status, so a caller cannot tell
  // the two apart.
  const CommandError required = update::codes_of(kind).confirmedInstallationRequired;
  auto opened = open_installation(
      runtime, {.noRecord = required,
                .status = StatusRule{{local_state::DownloadInstallationStatus::CONFIRMED}, required},
                .readsRelease = true});
  if (!opened) return std::unexpected(opened.error());
  // This refers into `opened`, so it must not be used once the return below has moved `opened`
  // away.
  const update::HeldRelease& held = *opened->held;
  auto resolved = resolve_change(runtime, kind, held.manifest);
  if (!resolved) return std::unexpected(resolved.error());
  if (held.manifestSetAside) {
    const auto* available = std::get_if<download_api::AvailableResolution>(&*resolved);
    // get_if gives null for an up-to-date or pending answer, so these are refused just like
    // another session's change. The comparison relies on `unfinishedApply` being set whenever
    // `manifestSetAside` is true.
    if (available == nullptr || available->download.sessionId != *held.unfinishedApply) {
      return std::unexpected(update::codes_of(kind).sessionMismatch);
    }
  }
  return InstallationChange{std::move(*opened), std::move(*resolved)};
}

JobResult<ChangeSession> diff_change(update::ChangeKind kind, const installation::InstalledManifest& installed,
                                     download_api::AvailableResolution resolution) {
  ChangeSession change;
  // Stored before the edition check because target() reads from it.
  change.resolution = std::move(resolution);
  if (!update::edition_rule_holds(kind, installed.editionId, change.target().editionId)) {
    return std::unexpected(update::codes_of(kind).editionMismatch);
  }
  update::SessionTarget target = update::target_of(change.resolution);
  // Settled before the diff, so a base that fails here returns its own error and no diff is
  // computed.
  if (auto settled = update::settle_base_evidence(installed, target, change.resolution); !settled) {
    return std::unexpected(settled.error());
  }
  auto diff = update::compute_update_diff(installed, target.files);
  if (!diff) return std::unexpected(diff.error());
  change.diff = std::move(*diff);
  return change;
}

JobResult<void> plan_diffed_change(ChangeSession& change, const installation::InstallationRoot& root,
                                   platform::Env& env) {
  // The target is derived again from the resolution, since diff_change keeps only the resolution
  // and the diff.
  auto plan = update::plan_session(root.path(), update::target_of(change.resolution), change.diff, env);
  if (!plan) return std::unexpected(plan.error());
  change.plan = std::move(*plan);
  // The plan must be assigned first: it supplies both the marker's path and the hash to compare.
  // Any error from check_marker, whatever its cause, counts as not begun.
  change.applyBegun =
      update::check_marker(change.plan.marker(update::Marker::Applying), change.plan.planSha256, env).has_value();
  return {};
}

JobResult<ChangeSession> plan_change(update::ChangeKind kind, const installation::InstallationRoot& root,
                                     const installation::InstalledManifest& installed,
                                     download_api::AvailableResolution resolution, platform::Env& env) {
  auto change = diff_change(kind, installed, std::move(resolution));
  if (!change) return change;
  if (auto planned = plan_diffed_change(*change, root, env); !planned) return std::unexpected(planned.error());
  return change;
}

std::expected<void, UpdateError> find_local_sources(ChangeSession& change,
                                                    const installation::InstallationRoot& root,
                                                    const installation::InstalledManifest& installed,
                                                    platform::Env& env, update::MatchMemo* memo) {
  // A fresh session keeps its empty list here. The preparation then only confirms the
  // payload-ready marker and does not use the sources.
  if (change.applyBegun) return {};
  auto sources = update::find_local_object_sources(root, update::source_of(installed), change.diff, env, memo);
  if (!sources) return std::unexpected(sources.error());
  change.localSources = std::move(*sources);
  return {};
}

JobResult<ChangeSession> plan_change_session(update::ChangeKind kind, const installation::InstallationRoot& root,
                                             const installation::InstalledManifest& installed,
                                             download_api::AvailableResolution resolution, platform::Env& env,
                                             update::MatchMemo* memo) {
  auto change = plan_change(kind, root, installed, std::move(resolution), env);
  if (!change) return change;
  // Must follow plan_change, which sets the `applyBegun` flag that decides whether the
  // installation is searched.
  if (auto found = find_local_sources(*change, root, installed, env, memo); !found)
    return std::unexpected(found.error());
  return change;
}

}  // namespace kestrune::lib
