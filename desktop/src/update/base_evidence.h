// Checks that tie an update session to facts before anything changes, and
// need nothing but the documents: the installed manifest is exactly what the
// store says was installed, the target identity is the one the plan names,
// and the installed manifest the installation will carry once applied.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "download_api/records.h"
#include "installation/installed_manifest.h"
#include "installation/layout.h"
#include "update/update_plan.h"

namespace kestrune::update {

// What the store's resolution says is installed; views into the resolution,
// which must outlive it.
struct ResolutionSource {
  ReleaseId releaseId;
  Sha256Digest manifestSha256;
  std::span<const FileRecord> files;
};
ResolutionSource source_of(const download_api::AvailableResolution& resolution);
// The installed release as a source of the contents it holds; views into
// the manifest, which must outlive it.
ResolutionSource source_of(const installation::InstalledManifest& installed);

// schemaVersion 1, the store's release id and manifest digest, and the same
// files in the same order, byte for byte; else UPDATE_BASE_EVIDENCE_INVALID.
// The installed session id, edition and version are not compared.
std::expected<void, UpdateError> check_base_evidence(const installation::InstalledManifest& installed,
                                                     const ResolutionSource& source);

// The identity's edition a version-4 UUID text, its release id and digest
// the plan's, its version not blank and at most 128 bytes; else
// UPDATE_MANIFEST_INVALID.
std::expected<void, UpdateError> validate_update_identity(const UpdatePlan& plan, const ReleaseIdentity& identity);

// The installed manifest of the applied session: schemaVersion 1, the plan's
// session id, the identity, and the target files in their order. An
// identity that does not fit the plan (validate_update_identity):
// UPDATE_MANIFEST_INVALID; two target paths with one key:
// UPDATE_MANIFEST_PATH_COLLISION; a path that cannot be joined under the
// root: its installation code.
std::expected<installation::InstalledManifest, UpdateError> expected_target_manifest(
    const UpdatePlan& plan, std::span<const FileRecord> targetFiles, const ReleaseIdentity& identity);

}  // namespace kestrune::update
