// The steps that every command of an update or upgrade session takes before
// its own (the check, the preparation, and apply and rollback after them):
// the confirmed record, the store's answer for the installed release, and
// the session's plan rebuilt afresh from the installed manifest and that
// answer. Nothing here writes; the journal is the caller's step.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "download_api/records.h"
#include "installation/installed_manifest.h"
#include "lib/installation_lock.h"
#include "lib/job_error.h"
#include "lib/runtime.h"
#include "platform/env.h"
#include "update/change_kind.h"
#include "update/content_checks.h"
#include "update/held_release.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune {

// The saved record, which must be CONFIRMED: none, or another status, is the
// flavour's CONFIRMED_INSTALLATION_REQUIRED; a store failure is
// DOWNLOADER_STATE_UNAVAILABLE.
JobResult<DownloadInstallationState> load_confirmed_record(const DownloaderRuntime& runtime,
                                                           update::ChangeKind kind);

// The store's answer for the installed release: the change, or that there
// is none (up to date, with the store's release; or an upgrade still
// pending).
using ChangeResolution = std::variant<UpToDate, Pending, AvailableResolution>;
JobResult<ChangeResolution> resolve_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                           const installation::InstalledManifest& installed);

// What the check and the preparation begin with: the confirmed record's
// installation (its folder locked), the release it holds and the store's
// answer for that release. An installation whose apply stopped half-way
// holds the release that apply kept; the store's answer must then be that
// session's change, which has to be finished first (anything else is the
// flavour's SESSION_MISMATCH).
struct InstallationChange {
  std::string root;
  update::HeldRelease held;
  ChangeResolution resolution;
};
JobResult<InstallationChange> resolve_installation_change(const DownloaderRuntime& runtime, update::ChangeKind kind,
                                                          InstallationLock& lock);

// One session as every command rebuilds it.
struct SessionPlan {
  AvailableResolution resolution;  // its `download` is the target
  update::UpdateDiff diff;
  std::vector<update::LocalSource> localSources;
  update::UpdatePlan plan;
  // An apply of this plan has begun (its applying marker holds the plan
  // hash): the prepared tree was whole, and installed files may have moved.
  bool applyBegun = false;

  const ResolvedDownload& target() const { return resolution.download; }
};

// The edition rule (the flavour's EDITION_MISMATCH), the base evidence, the
// diff, the plan under `root`, and the installed files that hold contents
// the target needs (none once an apply has begun: it no longer takes them
// from the installation); the first failure's error.
JobResult<SessionPlan> plan_session(update::ChangeKind kind, const std::string& root,
                                    const installation::InstalledManifest& installed,
                                    AvailableResolution resolution, platform::Env& env);

}  // namespace kestrune
