#include "download_api/resolution.h"

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/manifest.h"

namespace kestrune::download_api {
namespace {

// A failed check: the diagnostic line that names it.
using Rejection = std::string;

std::string error_name(ApiError error) { return std::string(debug_name(error)); }

struct ObjectContent {
  Sha256Digest sha256;
  std::uint64_t sizeBytes;
};

// Storage-object id to its content, from the manifest's files.
using ManifestObjects = std::unordered_map<std::string_view, ObjectContent>;

// Ids, kind, status and counters of the session and its release.
std::expected<void, Rejection> check_session(const ResolveWire& wire, std::string_view expectedKind) {
  const SessionWire& session = wire.session;
  if (auto ok = require_uuid_v4(session.id); !ok) {
    return std::unexpected("DEBUG_RES_FAIL: session.id uuid invalid: " + error_name(ok.error()));
  }
  if (auto ok = require_uuid_v4(wire.release.id); !ok) {
    return std::unexpected("DEBUG_RES_FAIL: release.id uuid invalid: " + error_name(ok.error()));
  }
  if (auto ok = require_uuid_v4(wire.release.editionId); !ok) {
    return std::unexpected("DEBUG_RES_FAIL: release.edition_id uuid invalid: " + error_name(ok.error()));
  }
  if (session.kind != expectedKind) {
    return std::unexpected("DEBUG_RES_FAIL: session.kind=" + text::escape_controls(session.kind) +
                           " != expected=" + std::string(expectedKind));
  }
  const auto status = json::enum_from_text<DownloadStatus>(session.status);
  if (status != DownloadStatus::Active && status != DownloadStatus::Transferred) {
    return std::unexpected("DEBUG_RES_FAIL: session.status=" + text::escape_controls(session.status));
  }
  const bool counters_ok = session.verifiedObjects <= session.totalObjects &&
                           session.verifiedBytes <= session.totalBytes &&
                           (status != DownloadStatus::Transferred ||
                            (session.verifiedObjects == session.totalObjects &&
                             session.verifiedBytes == session.totalBytes));
  if (!counters_ok) return std::unexpected("DEBUG_RES_FAIL: verified > total check failed");
  return {};
}

// One entry per storage object; paths sharing an object must agree on its
// content. The views point into `manifest`.
std::expected<ManifestObjects, Rejection> manifest_objects(const CanonicalManifest& manifest) {
  ManifestObjects by_id;
  by_id.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    const auto [it, inserted] = by_id.try_emplace(file.storageObjectId.text(),
                                                  ObjectContent{file.sha256, file.sizeBytes});
    if (!inserted && (it->second.sha256 != file.sha256 || it->second.sizeBytes != file.sizeBytes)) {
      return std::unexpected("DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " +
                             text::escape_controls(file.storageObjectId.text()));
    }
  }
  return by_id;
}

// Every object of the answer once, in a known state, as the manifest has
// it; their count and bytes those of the session; with `requireAll`, every
// object of the manifest among them.
std::expected<void, Rejection> check_objects(const ResolveWire& wire, const ManifestObjects& by_id,
                                             bool requireAll) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(wire.objects.size());
  std::uint64_t response_bytes = 0;
  for (const auto& object : wire.objects) {
    if (auto ok = require_uuid_v4(object.storageObjectId); !ok) {
      return std::unexpected("DEBUG_RES_FAIL: object uuid invalid: " +
                             text::escape_controls(object.storageObjectId) + ": " + error_name(ok.error()));
    }
    const bool fresh = seen.insert(object.storageObjectId).second;
    const bool known_state = json::enum_from_text<ObjectState>(object.state).has_value();
    const auto entry = by_id.find(object.storageObjectId);
    const bool matches = entry != by_id.end() && entry->second.sha256 == Sha256Digest::from_hex(object.sha256) &&
                         entry->second.sizeBytes == object.sizeBytes;
    if (!fresh || !known_state || !matches) {
      return std::unexpected("DEBUG_RES_FAIL: object mismatch or duplicate in response: " +
                             text::escape_controls(object.storageObjectId));
    }
    if (response_bytes + object.sizeBytes < response_bytes) {
      return std::unexpected("DEBUG_RES_FAIL: response_bytes overflow");
    }
    response_bytes += object.sizeBytes;
  }
  const SessionWire& session = wire.session;
  if (wire.objects.size() != session.totalObjects) {
    return std::unexpected("DEBUG_RES_FAIL: objects.len()=" + std::to_string(wire.objects.size()) +
                           " != session.total_objects=" + std::to_string(session.totalObjects));
  }
  if (response_bytes != session.totalBytes) {
    return std::unexpected("DEBUG_RES_FAIL: response_bytes=" + std::to_string(response_bytes) +
                           " != session.total_bytes=" + std::to_string(session.totalBytes));
  }
  if (requireAll && seen.size() != by_id.size()) {
    return std::unexpected("DEBUG_RES_FAIL: response_ids.len()=" + std::to_string(seen.size()) +
                           " != manifest_objects.len()=" + std::to_string(by_id.size()));
  }
  return {};
}

ResolvedDownload resolved_download(ResolveWire wire, CanonicalManifest manifest) {
  ResolvedDownload resolved;
  // Every id and the digest were checked.
  resolved.sessionId = *SessionId::from_text(wire.session.id);
  resolved.releaseId = *ReleaseId::from_text(wire.release.id);
  resolved.editionId = *EditionId::from_text(wire.release.editionId);
  resolved.version = std::move(wire.release.version);
  resolved.manifestSha256 = *Sha256Digest::from_hex(wire.manifest.sha256);
  resolved.manifestSignature = std::move(wire.manifest.signature);
  resolved.files = std::move(manifest.files);
  resolved.objects.reserve(wire.objects.size());
  for (ObjectWire& object : wire.objects) {
    // Every state was checked to be one of the known ones.
    const ObjectState state = *json::enum_from_text<ObjectState>(object.state);
    resolved.objects.push_back(ResolvedObject{
        {*ObjectId::from_text(object.storageObjectId), *Sha256Digest::from_hex(object.sha256), object.sizeBytes},
        state});
  }
  resolved.totalObjects = wire.session.totalObjects;
  resolved.totalBytes = wire.session.totalBytes;
  resolved.verifiedObjects = wire.session.verifiedObjects;
  resolved.verifiedBytes = wire.session.verifiedBytes;
  return resolved;
}

}  // namespace

void log_resolve_json_error(const json::Error& error, platform::Env& env) {
  env.diagnostic("DEBUG_RESOLVE_JSON_PARSE_ERROR: " + text::escape_controls(error.message));
}

std::expected<ResolvedDownload, ApiError> validate_resolution(const ManifestPublicKey& key, ResolveWire wire,
                                                              std::string_view expectedKind, bool requireAllObjects,
                                                              platform::Env& env) {
  const auto reject = [&](const Rejection& line) {
    env.diagnostic(line);
    return std::unexpected(ApiError::InvalidResponse);
  };
  if (auto checked = check_session(wire, expectedKind); !checked) return reject(checked.error());
  auto manifest = verify_release_manifest(key, wire.manifest, env);
  if (!manifest) return std::unexpected(manifest.error());
  std::string().swap(wire.manifest.canonicalJson);  // read into its records: the text is not kept
  {
    const auto by_id = manifest_objects(*manifest);
    if (!by_id) return reject(by_id.error());
    if (auto checked = check_objects(wire, *by_id, requireAllObjects); !checked) {
      return reject(checked.error());
    }
  }
  env.diagnostic("DEBUG_RES_SUCCESS: resolution validated!");
  return resolved_download(std::move(wire), std::move(*manifest));
}

}  // namespace kestrune::download_api
