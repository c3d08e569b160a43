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
#include "lib/job_error.h"
#include "lib/runtime.h"
#include "platform/env.h"
#include "update/change_kind.h"
#include "update/content_checks.h"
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

// One session as every command rebuilds it.
struct SessionPlan {
  AvailableResolution resolution;  // its `download` is the target
  update::UpdateDiff diff;
  std::vector<update::LocalSource> localSources;
  update::UpdatePlan plan;

  const ResolvedDownload& target() const { return resolution.download; }
};

// The edition rule (the flavour's EDITION_MISMATCH), the base evidence, the
// diff, the installed files that hold contents the target needs, and the
// plan under `root`; the first failure's error.
JobResult<SessionPlan> plan_session(update::ChangeKind kind, const std::string& root,
                                    const installation::InstalledManifest& installed,
                                    AvailableResolution resolution, platform::Env& env);

}  // namespace kestrune
