/*
 * Builds a session's plan from a request and a diff without touching the disk. plan_from_diff
 * first refuses bad ids and roots, then derives the session's places, sorts the needed objects,
 * hashes them together with the request, and finally collects and checks the paths. The hash
 * covers the request and the objects but not the path lists, so a plan rebuilt from the same
 * inputs gets the same hash.
 */
#include "update/update_plan.h"

#include <algorithm>

#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"
#include "update/path_key.h"

namespace kestrune::update {

// The text is hashed byte for byte, so key order and spelling are part of the format: any change
// gives every plan another hash, and journals and markers already written no longer match.
std::string update_plan_value_json(const PlanRequest& request, std::span<const PlanObject> objects) {
  // Every text goes in as UTF-8: the ids and digests are ASCII, and a root
  // that is not UTF-8 is written with U+FFFD where it is not.
  json::Writer w;
  w.begin_object();
  w.key("sessionId").string(request.sessionId.text());
  w.key("installationRoot").string(text::utf8_lossy(request.installationRoot));
  w.key("sourceReleaseId").string(request.sourceReleaseId.text());
  w.key("targetReleaseId").string(request.targetReleaseId.text());
  w.key("targetManifestSha256").string(request.targetManifestSha256.hex());
  std::vector<ObjectRef> refs;
  refs.reserve(objects.size());
  // objectPath is left out of the hashed form; only id, digest and size count.
  for (const PlanObject& o : objects) refs.push_back(ObjectRef{o.storageObjectId, o.sha256, o.sizeBytes});
  installation::serialize_objects_field(w, refs);
  w.end_object();
  return w.take();
}

std::string update_plan_sha256(const PlanRequest& request, std::span<const PlanObject> objects) {
  return Sha256::hex(update_plan_value_json(request, objects));
}

std::expected<UpdatePlan, UpdateError> plan_from_diff(const PlanRequest& request, const UpdateDiff& diff) {
  const auto invalid = std::unexpected(UpdateError::Kind::ManifestInvalid);
  // An id is either well formed or never filled, so emptiness is all that remains to be checked
  // here.
  if (request.sessionId.empty() || request.sourceReleaseId.empty() || request.targetReleaseId.empty()) {
    return invalid;
  }
  if (request.sourceReleaseId == request.targetReleaseId) return invalid;
  if (!platform::is_absolute_path(request.installationRoot)) return invalid;

  UpdatePlan plan;
  plan.sessionId = request.sessionId;
  plan.installationRoot = request.installationRoot;
  plan.root = installation::InstallationRoot(request.installationRoot);
  plan.sourceReleaseId = request.sourceReleaseId;
  plan.targetReleaseId = request.targetReleaseId;
  plan.targetManifestSha256 = request.targetManifestSha256;
  plan.stagingDir = plan.root.session_staging(request.sessionId.text());
  plan.backupDir = plan.root.session_backup(request.sessionId.text());
  plan.journalPath = platform::join_path(plan.stagingDir, kJournalName);

  std::vector<ObjectRef> needed = diff.neededObjects;
  // Diffs that list the same objects in different orders must give the same hash, so this sort has
  // to come before the hashing below.
  std::sort(needed.begin(), needed.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.storageObjectId < b.storageObjectId; });
  const std::string objects_dir = platform::join_path(plan.stagingDir, kObjectsDirName);
  plan.planObjects.reserve(needed.size());
  for (ObjectRef& ref : needed) {
    std::string object_path = platform::join_path(objects_dir, ref.storageObjectId.text());
    plan.planObjects.push_back(PlanObject{ref.storageObjectId, ref.sha256, ref.sizeBytes, std::move(object_path)});
  }
  plan.planSha256 = update_plan_sha256(request, plan.planObjects);

  plan.placedPaths.reserve(diff.newEntries.size() + diff.modifiedEntries.size());
  for (const auto& e : diff.newEntries) plan.placedPaths.push_back(e.path);
  // A modified entry is placed under the target's spelling of the path, not the installed one.
  for (const auto& m : diff.modifiedEntries) plan.placedPaths.push_back(m.target.path);
  // The sort is stable and new entries were added first, so a new path stays ahead of a modified
  // one with the same key.
  sort_by_path_key(plan.placedPaths);
  plan.deletedPaths.reserve(diff.deletedEntries.size());
  for (const auto& e : diff.deletedEntries) plan.deletedPaths.push_back(e.path);
  sort_by_path_key(plan.deletedPaths);
  // Every path the session moves or places passes the path rules before
  // anything of the session is written: none reaches the installation's
  // own names.
  for (const auto* paths : {&plan.placedPaths, &plan.deletedPaths}) {
    for (const auto& p : *paths) {
      // The first bad path decides the error, and the whole plan is dropped with it.
      if (auto valid = installation::validate_manifest_path(p); !valid) return std::unexpected(valid.error());
    }
  }
  return plan;
}

}  // namespace kestrune::update
