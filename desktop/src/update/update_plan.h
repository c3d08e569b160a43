// One update session's plan: where its files live inside the installation,
// the objects it downloads, the paths it places and deletes, and the plan
// hash that its journal and every marker carry. A plan is rebuilt from the
// installed manifest and a fresh resolution by every step of a session and
// never stored as such; the hash is what ties the steps together.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/ids.h"
#include "common/sha256_digest.h"
#include "installation/installation_root.h"
#include "update/update_diff.h"

namespace kestrune::update {

inline constexpr std::string_view kObjectsDirName = "objects";
inline constexpr std::string_view kPreparedDirName = "prepared";
inline constexpr std::string_view kJournalName = "update-plan.json";

enum class Marker : std::uint8_t;

struct PlanObject {
  ObjectId storageObjectId;
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  std::string objectPath;  // stagingDir/objects/storageObjectId
  friend bool operator==(const PlanObject&, const PlanObject&) = default;
};

// What a command knows when it plans: the installation root, the target
// session, the installed release as the store named it, and the target.
struct PlanRequest {
  std::string installationRoot;
  SessionId sessionId;
  ReleaseId sourceReleaseId;
  ReleaseId targetReleaseId;
  Sha256Digest targetManifestSha256;
};

struct UpdatePlan {
  SessionId sessionId;
  // The root as the request gave it: the text that the plan hash and the
  // journal carry.
  std::string installationRoot;
  // The same root as a value, and the places below it.
  installation::InstallationRoot root;
  // The root as the session's journal names it, when that is another: the
  // session was planned before the installation moved to this root, and
  // `planSha256` is the hash it was planned with.
  std::optional<std::string> plannedRoot;
  ReleaseId sourceReleaseId;
  ReleaseId targetReleaseId;
  Sha256Digest targetManifestSha256;
  std::string stagingDir;
  std::string backupDir;
  std::string journalPath;
  std::string planSha256;
  std::vector<PlanObject> planObjects;    // by storageObjectId, byte order
  std::vector<std::string> placedPaths;   // new, then modified targets; by path key, stable
  std::vector<std::string> deletedPaths;  // by path key, stable

  // stagingDir joined with the marker's file name.
  std::string marker(Marker marker) const;
};

// The plan value's text: compact JSON of the six members sessionId,
// installationRoot (not-UTF-8 parts as U+FFFD), sourceReleaseId,
// targetReleaseId, targetManifestSha256 and objects.
std::string update_plan_value_json(const PlanRequest& request, std::span<const PlanObject> objects);
// 64 lower-case hexadecimal digits of the SHA-256 of that text.
std::string update_plan_sha256(const PlanRequest& request, std::span<const PlanObject> objects);

// The plan worked out from the request and the diff alone, with every rule
// that needs no disk: the session, source and target ids version-4 UUID
// texts, source and target different, the root absolute, the target digest
// 64 lower-case hexadecimal digits (else UPDATE_MANIFEST_INVALID), and every
// placed and deleted path a valid manifest path (else
// INSTALLATION_MANIFEST_PATH_INVALID). The root on disk is plan_at_root's
// (session_plan.h).
std::expected<UpdatePlan, UpdateError> plan_from_diff(const PlanRequest& request, const UpdateDiff& diff);

}  // namespace kestrune::update
