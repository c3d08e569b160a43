// The plan of one first installation: the destination (final root), the
// staging root beside it where the payload is assembled, where every file of
// the release lands in the payload, and the plan hash that ties the staging
// root's journal to exactly this plan. Planning is pure: nothing here touches
// the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/file_record.h"
#include "common/release_identity.h"
#include "common/sha256.h"
#include "installation/installation_root.h"

namespace kestrune::installation {

inline constexpr std::string_view kPayloadName = "payload";

// One file of the release placed in the staging payload. Where it lands
// follows from its path (entry_target, entry_part): a release's paths in
// the payload are made when a step needs them, not held for every file
// through the whole installation.
struct PlanEntry : ObjectRef {
  std::string path;  // the manifest-relative path, as the manifest gives it
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

struct InstallationLayout {
  SessionId sessionId;
  InstallationRoot root;    // the destination, as its command made it: not resolved
  std::string stagingRoot;  // the destination's parent joined with ".kestrune-staging-" + sessionId
  Sha256Digest planSha256;
  std::vector<PlanEntry> entries;  // manifest order, never empty
  std::uint64_t totalBytes = 0;    // every entry counted, shared objects included
};

// The staging root joined with "payload".
std::string payload_root(const InstallationLayout& layout);

// The staging payload joined with every component of the entry's path.
std::string entry_target(const InstallationLayout& layout, const PlanEntry& entry);

// Where the target's bytes arrive: its part file beside it.
std::string entry_part(const InstallationLayout& layout, const PlanEntry& entry);

// The rules a layout holds, checked without building it: the same errors,
// in the same order, as build_installation_layout.
std::expected<void, InstallationError> check_installation_layout(const InstallationRoot& root,
                                                                 const SessionId& sessionId,
                                                                 std::span<const FileRecord> files);

std::expected<InstallationLayout, InstallationError> build_installation_layout(const InstallationRoot& root,
                                                                               const SessionId& sessionId,
                                                                               std::span<const FileRecord> files);

// The plan value's written form: compact JSON of the session id, the final
// root as text and every entry's path, storageObjectId, sha256 and sizeBytes.
std::string plan_value_json(const SessionId& sessionId, std::string_view finalRoot,
                            std::span<const PlanEntry> entries);

// The plan hash: SHA-256 of the plan value's written form.
Sha256Digest plan_install_manifest(const SessionId& sessionId, std::string_view finalRoot,
                                   std::span<const PlanEntry> entries);

std::expected<void, InstallationError> validate_install_identity(const ReleaseIdentity& identity);

// One download target per distinct storage object: the target of the first
// entry (in plan order) that names it.
std::map<ObjectId, std::string> distinct_entry_keys(const InstallationLayout& layout);

}  // namespace kestrune::installation
