// A change session's plan as every command that works on the session
// rebuilds it afresh (the check, the preparation, the apply, and the
// rollback): the base the installation holds checked against what the store
// says is installed, the diff from the base to the target, and the plan under
// the installation root; and the plan's journal, which the check and the
// preparation put on disk and every later step must find again.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "download_api/records.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "update/base_evidence.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune::update {

// plan_from_diff, and the root an existing directory (links followed); else
// UPDATE_MANIFEST_INVALID. A session whose journal was written at another
// root, and differs from the plan in nothing else, keeps the root and hash
// it was planned with (the installation has moved since).
std::expected<UpdatePlan, UpdateError> plan_at_root(const PlanRequest& request, const UpdateDiff& diff,
                                                    platform::Env& env);

// Creates the staging directory with `objects` and the journal, in one
// rename of a directory assembled beside it, or confirms the journal of the
// one that exists. A link in the way of the session's folders, `objects`
// included: INSTALLATION_REPARSE_POINT_REJECTED. The folders of the same
// session left by a rollback's clean-up that was cut short are removed first
// (cleanup.h), so the session is planned afresh.
std::expected<void, UpdateError> write_update_plan(const UpdatePlan& plan, platform::Env& env);

// What a session changes the installation to, with views into the
// resolution or the manifests it is taken from (they must outlive it).
struct SessionTarget {
  SessionId sessionId;
  // The installed release as the store named it: the plan's source.
  ReleaseId sourceReleaseId;
  ReleaseIdentity identity;
  std::span<const FileRecord> files;
  // What the store says is installed, which the base must be; none for a
  // session rebuilt from the manifests its own apply left.
  std::optional<ResolutionSource> installed;
};

// The store's change: its target download, checked against its source.
SessionTarget target_of(const download_api::AvailableResolution& resolution);

// An applied session as the installation holds it: the previous manifest
// the apply kept, and the target manifest it wrote.
SessionTarget target_of(const installation::InstalledManifest& previous,
                        const installation::InstalledManifest& live);

struct SessionPlan {
  UpdateDiff diff;
  UpdatePlan plan;
};

// Checks the base evidence the target carries (nothing when it carries
// none) and takes it off the target: once the base is found equal to the
// store's list of the installed files, the base's own records stand for
// that list, and the caller may let the store's copy go before the diff,
// whose peak would otherwise hold a third copy of a release's records.
std::expected<void, UpdateError> settle_base_evidence(const installation::InstalledManifest& base,
                                                      SessionTarget& target);
// The same for a target made from the store's answer (target_of above),
// whose evidence views the answer's list of the installed files: once
// settled, that list is let go.
std::expected<void, UpdateError> settle_base_evidence(const installation::InstalledManifest& base,
                                                      SessionTarget& target,
                                                      download_api::AvailableResolution& resolution);

// The base evidence (when the target still carries it: a caller that has
// settled it already has nothing left to check), the diff from `base` to
// the target, and the plan under `root`; the first failure's error. Nothing
// is written.
std::expected<SessionPlan, UpdateError> rebuild_session_plan(const std::string& root,
                                                             const installation::InstalledManifest& base,
                                                             SessionTarget target, platform::Env& env);

// The plan's half of the above: the session's plan under `root` for `diff`,
// the diff from the base to `target`.
std::expected<UpdatePlan, UpdateError> plan_session(const std::string& root, const SessionTarget& target,
                                                    const UpdateDiff& diff, platform::Env& env);

}  // namespace kestrune::update
