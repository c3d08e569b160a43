/*
 * Compares the installed manifest with the store's account of it, checks the target release's
 * identity against the update plan, and builds the manifest expected once that target is applied.
 * Failures come back as UpdateError values. Building the target manifest runs the identity check
 * itself, so a caller need not run it first.
 */
#include "update/base_evidence.h"

#include "common/text.h"
#include "installation/manifest_path.h"
#include "update/path_key.h"

namespace kestrune::update {
namespace {

constexpr std::size_t kMaxVersionBytes = 128;

bool same_file(const FileRecord& a, const FileRecord& b) {
  return a.path == b.path && a.storageObjectId == b.storageObjectId && a.sha256 == b.sha256 &&
         a.sizeBytes == b.sizeBytes;
}

}  // namespace

ResolutionSource source_of(const download_api::AvailableResolution& resolution) {
  return ResolutionSource{resolution.sourceReleaseId, resolution.sourceManifestSha256, resolution.sourceFiles};
}

ResolutionSource source_of(const installation::InstalledManifest& installed) {
  return ResolutionSource{installed.releaseId, installed.manifestSha256, installed.files};
}

std::expected<void, UpdateError> check_base_evidence(const installation::InstalledManifest& installed,
                                                     const ResolutionSource& source) {
  const auto invalid = std::unexpected(UpdateError::Kind::BaseEvidenceInvalid);
  if (installed.schemaVersion != 1 || installed.releaseId != source.releaseId ||
      installed.manifestSha256 != source.manifestSha256 || installed.files.size() != source.files.size()) {
    return invalid;
  }
  // The counts were found equal above, so one index serves both lists. Files are compared by
  // position: the same two files swapped fail.
  for (std::size_t i = 0; i < source.files.size(); ++i) {
    if (!same_file(installed.files[i], source.files[i])) return invalid;
  }
  return {};
}

std::expected<void, UpdateError> validate_update_identity(const UpdatePlan& plan, const ReleaseIdentity& identity) {
  const auto invalid = std::unexpected(UpdateError::Kind::ManifestInvalid);
  if (identity.editionId.empty() || identity.releaseId != plan.targetReleaseId ||
      identity.manifestSha256 != plan.targetManifestSha256) {
    return invalid;
  }
  // The limit counts bytes, not characters: 42 three-byte characters make 126 bytes and fit, 43
  // make 129 and are refused.
  if (!text::is_valid_utf8(identity.version) || text::is_blank(identity.version) ||
      identity.version.size() > kMaxVersionBytes) {
    return invalid;
  }
  return {};
}

std::expected<installation::InstalledManifest, UpdateError> expected_target_manifest(
    const UpdatePlan& plan, std::span<const FileRecord> targetFiles, const ReleaseIdentity& identity) {
  if (auto valid = validate_update_identity(plan, identity); !valid) return std::unexpected(valid.error());
  // The index itself is dropped; it is built only to learn whether two paths share a key.
  if (auto index = index_entries_by_path(targetFiles); !index) return std::unexpected(index.error());
  // Each path is joined only for its error. With no target files the root is never tried, so an
  // unusable root passes here.
  for (const FileRecord& f : targetFiles) {
    if (auto joined = plan.root.file(f.path); !joined) {
      return std::unexpected(joined.error());
    }
  }
  installation::InstalledManifest manifest{identity, 1, plan.sessionId, {}};
  manifest.files.reserve(targetFiles.size());
  for (const FileRecord& f : targetFiles) {
    manifest.files.push_back(FileRecord{f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  }
  return manifest;
}

}  // namespace kestrune::update
