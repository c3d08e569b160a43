// The steps that the update and upgrade check and preparation take before
// their own: the confirmed record's installation opened, the store's answer
// for the release it holds, and the session's plan rebuilt afresh from that
// release and that answer. Nothing here writes; the journal is the caller's
// step.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "download_api/records.h"
#include "installation/installed_manifest.h"
#include "lib/job_error.h"
#include "lib/opened_installation.h"
#include "lib/runtime.h"
#include "platform/env.h"
#include "update/change_kind.h"
#include "update/content_checks.h"
#include "update/match_memo.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::lib {

// The store's answer for the installed release: the change, or that there
// is none (up to date, with the store's release; or an upgrade still
// pending).
using ChangeResolution =
    std::variant<download_api::UpToDate, download_api::Pending, download_api::AvailableResolution>;
JobResult<ChangeResolution> resolve_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                           const installation::InstalledManifest& installed);

// What the check and the preparation begin with: the installation of the
// confirmed record opened (the flavour's CONFIRMED_INSTALLATION_REQUIRED
// for none, or another status), with the release it holds, and the store's
// answer for that release. An installation whose apply stopped half-way
// holds the release that apply kept; the store's answer must then be that
// session's change, which has to be finished first (anything else is the
// flavour's SESSION_MISMATCH).
struct InstallationChange {
  OpenedInstallation installation;
  ChangeResolution resolution;

  const installation::InstallationRoot& root() const { return installation.root; }
  const update::HeldRelease& held() const { return *installation.held; }
};
JobResult<InstallationChange> resolve_installation_change(const DownloaderRuntime& runtime,
                                                          update::ChangeKind kind);

// The store's change as the check and the preparation plan it.
struct ChangeSession {
  download_api::AvailableResolution resolution;  // its `download` is the target
  update::UpdateDiff diff;
  update::UpdatePlan plan;
  std::vector<update::LocalSource> localSources;
  // An apply of this plan has begun (its applying marker holds the plan
  // hash): the prepared tree was whole, and installed files may have moved.
  bool applyBegun = false;

  const download_api::ResolvedDownload& target() const { return resolution.download; }
};

// The edition rule (the flavour's EDITION_MISMATCH), the base evidence the
// store's answer carries and the diff from the installed release to its
// target: a change not planned yet.
JobResult<ChangeSession> diff_change(update::ChangeKind kind, const installation::InstalledManifest& installed,
                                     download_api::AvailableResolution resolution);

// The session's plan of a diffed change under `root` (session_plan.h), and
// whether its apply has begun.
JobResult<void> plan_diffed_change(ChangeSession& change, const installation::InstallationRoot& root,
                                   platform::Env& env);

// Both: the edition rule and the session's plan under `root`, without its
// local sources yet.
JobResult<ChangeSession> plan_change(update::ChangeKind kind, const installation::InstallationRoot& root,
                                     const installation::InstalledManifest& installed,
                                     download_api::AvailableResolution resolution, platform::Env& env);

// The installed files that hold contents the planned change's target needs
// (none once an apply has begun: it no longer takes them from the
// installation), kept in `change.localSources`. The installed files read go
// through `memo` when given.
std::expected<void, UpdateError> find_local_sources(ChangeSession& change,
                                                    const installation::InstallationRoot& root,
                                                    const installation::InstalledManifest& installed,
                                                    platform::Env& env, update::MatchMemo* memo = nullptr);

// Both, the first failure's error.
JobResult<ChangeSession> plan_change_session(update::ChangeKind kind, const installation::InstallationRoot& root,
                                             const installation::InstalledManifest& installed,
                                             download_api::AvailableResolution resolution, platform::Env& env,
                                             update::MatchMemo* memo = nullptr);

}  // namespace kestrune::lib
