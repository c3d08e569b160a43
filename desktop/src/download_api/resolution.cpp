#include "download_api/resolution.h"

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/debug_log.h"
#include "download_api/manifest.h"

namespace kestrune {
namespace {

std::unexpected<ApiError> fail(std::string_view line) {
  download_api::debug_line(line);
  return std::unexpected(ApiError::InvalidResponse);
}

std::string name_of(ApiError error) { return std::string(debug_name(error)); }

struct ObjectContent {
  std::string_view sha256;
  std::uint64_t sizeBytes;
};

}  // namespace

void log_resolve_json_error(const json::Error& error) {
  download_api::debug_line("DEBUG_RESOLVE_JSON_PARSE_ERROR: " + text::escape_controls(error.message));
}

std::expected<ResolvedDownload, ApiError> validate_resolution(const ManifestPublicKey& key,
                                                              ResolveWire wire,
                                                              std::string_view expectedKind,
                                                              bool requireAllObjects) {
  const SessionWire& session = wire.session;
  if (auto ok = require_uuid_v4(session.id); !ok) {
    return fail("DEBUG_RES_FAIL: session.id uuid invalid: " + name_of(ok.error()));
  }
  if (auto ok = require_uuid_v4(wire.release.id); !ok) {
    return fail("DEBUG_RES_FAIL: release.id uuid invalid: " + name_of(ok.error()));
  }
  if (auto ok = require_uuid_v4(wire.release.editionId); !ok) {
    return fail("DEBUG_RES_FAIL: release.edition_id uuid invalid: " + name_of(ok.error()));
  }
  if (session.kind != expectedKind) {
    return fail("DEBUG_RES_FAIL: session.kind=" + text::escape_controls(session.kind) +
                " != expected=" + std::string(expectedKind));
  }
  if (session.status != "ACTIVE" && session.status != "TRANSFERRED") {
    return fail("DEBUG_RES_FAIL: session.status=" + text::escape_controls(session.status));
  }
  const bool counters_ok =
      session.verifiedObjects <= session.totalObjects && session.verifiedBytes <= session.totalBytes &&
      (session.status != "TRANSFERRED" || (session.verifiedObjects == session.totalObjects &&
                                           session.verifiedBytes == session.totalBytes));
  if (!counters_ok) return fail("DEBUG_RES_FAIL: verified > total check failed");

  auto manifest = verify_release_manifest(key, wire.manifest);
  if (!manifest) return std::unexpected(manifest.error());

  // One entry per storage object; paths sharing an object must agree on its
  // content.
  std::unordered_map<std::string_view, ObjectContent> by_id;
  by_id.reserve(manifest->files.size());
  for (const auto& file : manifest->files) {
    const auto [it, inserted] =
        by_id.try_emplace(file.storageObjectId, ObjectContent{file.sha256, file.sizeBytes});
    if (!inserted && (it->second.sha256 != file.sha256 || it->second.sizeBytes != file.sizeBytes)) {
      return fail("DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " +
                  text::escape_controls(file.storageObjectId));
    }
  }

  std::unordered_set<std::string_view> seen;
  seen.reserve(wire.objects.size());
  std::uint64_t response_bytes = 0;
  for (const auto& object : wire.objects) {
    if (auto ok = require_uuid_v4(object.storageObjectId); !ok) {
      return fail("DEBUG_RES_FAIL: object uuid invalid: " + text::escape_controls(object.storageObjectId) + ": " +
                  name_of(ok.error()));
    }
    const bool fresh = seen.insert(object.storageObjectId).second;
    const bool known_state =
        object.state == "PENDING" || object.state == "VERIFIED" || object.state == "AUTHORIZED";
    const auto entry = by_id.find(object.storageObjectId);
    const bool matches = entry != by_id.end() && entry->second.sha256 == object.sha256 &&
                         entry->second.sizeBytes == object.sizeBytes;
    if (!fresh || !known_state || !matches) {
      return fail("DEBUG_RES_FAIL: object mismatch or duplicate in response: " +
                  text::escape_controls(object.storageObjectId));
    }
    if (response_bytes + object.sizeBytes < response_bytes) {
      return fail("DEBUG_RES_FAIL: response_bytes overflow");
    }
    response_bytes += object.sizeBytes;
  }
  if (wire.objects.size() != session.totalObjects) {
    return fail("DEBUG_RES_FAIL: objects.len()=" + std::to_string(wire.objects.size()) +
                " != session.total_objects=" + std::to_string(session.totalObjects));
  }
  if (response_bytes != session.totalBytes) {
    return fail("DEBUG_RES_FAIL: response_bytes=" + std::to_string(response_bytes) +
                " != session.total_bytes=" + std::to_string(session.totalBytes));
  }
  if (requireAllObjects && seen.size() != by_id.size()) {
    return fail("DEBUG_RES_FAIL: response_ids.len()=" + std::to_string(seen.size()) +
                " != manifest_objects.len()=" + std::to_string(by_id.size()));
  }
  download_api::debug_line("DEBUG_RES_SUCCESS: resolution validated!");

  // The views above point into `manifest` and `wire`; they are dropped
  // before the texts move.
  seen.clear();
  by_id.clear();
  ResolvedDownload resolved;
  resolved.sessionId = std::move(wire.session.id);
  resolved.releaseId = std::move(wire.release.id);
  resolved.editionId = std::move(wire.release.editionId);
  resolved.version = std::move(wire.release.version);
  resolved.manifestSha256 = std::move(wire.manifest.sha256);
  resolved.manifestSignature = std::move(wire.manifest.signature);
  resolved.files = std::move(manifest->files);
  resolved.objects = std::move(wire.objects);
  resolved.totalObjects = wire.session.totalObjects;
  resolved.totalBytes = wire.session.totalBytes;
  resolved.verifiedObjects = wire.session.verifiedObjects;
  resolved.verifiedBytes = wire.session.verifiedBytes;
  return resolved;
}

}  // namespace kestrune
