#include "download_api/resolution.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/manifest.h"

namespace kestrune::download_api {
namespace {

// A failed check: the diagnostic line that names it.
using Rejection = std::string;

std::string error_name(ApiError error) { return std::string(debug_name(error)); }

// An id of a list and the place of its record. Sorted by a hash of the id,
// then the id, then the place, equal ids sit side by side, the first in list
// order ahead. A sort of one flat list and a pass over it stand in for
// hash tables of nodes allocated one by one and reached at random, whose
// cost per id grew with the size of a release.
struct IdAt {
  std::uint64_t hash;
  std::string_view id;
  std::size_t index;
};

bool before(const IdAt& a, const IdAt& b) { return std::tie(a.hash, a.id) < std::tie(b.hash, b.id); }
bool same_id(const IdAt& a, const IdAt& b) { return a.hash == b.hash && a.id == b.id; }

// The ids of `list`, sorted. The views point into `list`.
template <typename List, typename IdOf>
std::vector<IdAt> sorted_ids(const List& list, IdOf id_of) {
  std::vector<IdAt> ids;
  ids.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view id = id_of(list[i]);
    ids.push_back(IdAt{std::hash<std::string_view>{}(id), id, i});
  }
  std::sort(ids.begin(), ids.end(), [](const IdAt& a, const IdAt& b) {
    return std::tie(a.hash, a.id, a.index) < std::tie(b.hash, b.id, b.index);
  });
  return ids;
}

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

// Each storage object of the manifest once, at its first file, sorted;
// paths sharing an object must agree on its content. The first file, in the
// manifest's order, that disagrees with its object's first file is named.
std::expected<std::vector<IdAt>, Rejection> manifest_objects(const CanonicalManifest& manifest) {
  const auto& files = manifest.files;
  std::vector<IdAt> objects = sorted_ids(files, [](const FileRecord& file) { return file.storageObjectId.text(); });
  std::size_t kept = 0;
  std::optional<std::size_t> disagreeing;
  for (const IdAt& at : objects) {
    if (kept > 0 && same_id(objects[kept - 1], at)) {
      const FileRecord& first = files[objects[kept - 1].index];
      const FileRecord& file = files[at.index];
      if (first.sha256 != file.sha256 || first.sizeBytes != file.sizeBytes) {
        disagreeing = std::min(disagreeing.value_or(at.index), at.index);
      }
      continue;
    }
    objects[kept++] = at;
  }
  if (disagreeing) {
    return std::unexpected("DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " +
                           text::escape_controls(files[*disagreeing].storageObjectId.text()));
  }
  objects.resize(kept);
  return objects;
}

// Which objects of the answer are refused: those that repeat an earlier
// one, and those that no object of the manifest matches in id, digest and
// size. `in_manifest` is manifest_objects' list.
std::vector<bool> refused_objects(const ResolveWire& wire, const CanonicalManifest& manifest,
                                  const std::vector<IdAt>& in_manifest) {
  const std::vector<IdAt> ids = sorted_ids(
      wire.objects, [](const ObjectWire& object) -> std::string_view { return object.storageObjectId; });
  std::vector<bool> refused(ids.size(), true);
  auto match = in_manifest.begin();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0 && same_id(ids[i - 1], ids[i])) continue;  // a repeat
    while (match != in_manifest.end() && before(*match, ids[i])) ++match;
    if (match == in_manifest.end() || !same_id(*match, ids[i])) continue;
    const FileRecord& file = manifest.files[match->index];
    const ObjectWire& object = wire.objects[ids[i].index];
    refused[ids[i].index] = file.sha256 != Sha256Digest::from_hex(object.sha256) ||
                            file.sizeBytes != object.sizeBytes;
  }
  return refused;
}

// Every object of the answer once, in a known state, as the manifest has
// it; their count and bytes those of the session; with `requireAll`, every
// object of the manifest among them. The first object, in the answer's
// order, that fails a check is named.
std::expected<void, Rejection> check_objects(const ResolveWire& wire, const CanonicalManifest& manifest,
                                             const std::vector<IdAt>& in_manifest, bool requireAll) {
  const std::vector<bool> refused = refused_objects(wire, manifest, in_manifest);
  std::uint64_t response_bytes = 0;
  for (std::size_t i = 0; i < wire.objects.size(); ++i) {
    const ObjectWire& object = wire.objects[i];
    if (auto ok = require_uuid_v4(object.storageObjectId); !ok) {
      return std::unexpected("DEBUG_RES_FAIL: object uuid invalid: " +
                             text::escape_controls(object.storageObjectId) + ": " + error_name(ok.error()));
    }
    if (refused[i] || !json::enum_from_text<ObjectState>(object.state)) {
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
  // Every object passed, so each is a distinct object of the manifest.
  if (requireAll && wire.objects.size() != in_manifest.size()) {
    return std::unexpected("DEBUG_RES_FAIL: response_ids.len()=" + std::to_string(wire.objects.size()) +
                           " != manifest_objects.len()=" + std::to_string(in_manifest.size()));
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

std::expected<ResolvedDownload, ApiError> validate_examined_resolution(ResolveWire wire, ExaminedManifest examined,
                                                                       std::string_view expectedKind,
                                                                       bool requireAllObjects, platform::Env& env) {
  const auto reject = [&](const Rejection& line) {
    env.diagnostic(line);
    return std::unexpected(ApiError::InvalidResponse);
  };
  if (auto checked = check_session(wire, expectedKind); !checked) return reject(checked.error());
  auto manifest = report_release_manifest(std::move(examined), env);
  if (!manifest) return std::unexpected(manifest.error());
  std::string().swap(wire.manifest.canonicalJson);  // read into its records: the text is not kept
  {
    const auto in_manifest = manifest_objects(*manifest);
    if (!in_manifest) return reject(in_manifest.error());
    if (auto checked = check_objects(wire, *manifest, *in_manifest, requireAllObjects); !checked) {
      return reject(checked.error());
    }
  }
  env.diagnostic("DEBUG_RES_SUCCESS: resolution validated!");
  return resolved_download(std::move(wire), std::move(*manifest));
}

std::expected<ResolvedDownload, ApiError> validate_resolution(const ManifestPublicKey& key, ResolveWire wire,
                                                              std::string_view expectedKind, bool requireAllObjects,
                                                              platform::Env& env) {
  // Examining the manifest writes nothing: its outcome is reported at its
  // place among the checks.
  ExaminedManifest examined = examine_release_manifest(key, wire.manifest);
  return validate_examined_resolution(std::move(wire), std::move(examined), expectedKind, requireAllObjects, env);
}

}  // namespace kestrune::download_api
