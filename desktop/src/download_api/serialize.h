// The JSON forms of the store API's records: request bodies, and the
// records the commands hand to the front-end. Each is compact JSON with the
// members in their declared order. Functions returning an optional give none
// only when a text is not valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "download_api/records.h"
#include "download_api/wire.h"

namespace kestrune {

inline void serialize_manifest_file(const ManifestFile& file, json::Writer& writer) {
  json::write_to(writer, file);
}
inline void serialize_resolved_object(const ResolvedObject& object, json::Writer& writer) {
  json::write_to(writer, object);
}
inline void serialize_object_ref(const ObjectRef& ref, json::Writer& writer) { json::write_to(writer, ref); }
inline void serialize_edition_upgrade_offer(const EditionUpgradeOffer& offer, json::Writer& writer) {
  json::write_to(writer, offer);
}

inline std::optional<std::string> serialize_resolved_download(const ResolvedDownload& resolved) {
  return json::write(resolved);
}
inline std::optional<std::string> serialize_download_progress(const DownloadProgress& progress) {
  return json::write(progress);
}
// The offers command's answer: a JSON array of the offers in the store's order.
inline std::optional<std::string> serialize_edition_upgrade_offers(
    const std::vector<EditionUpgradeOffer>& offers) {
  return json::write(offers);
}

inline std::optional<std::string> serialize_authorization_request(const AuthorizationRequest& request) {
  return json::write(request);
}
inline std::optional<std::string> serialize_verification_request(const VerificationRequest& request) {
  return json::write(request);
}
inline std::optional<std::string> serialize_completion_request(const InstallationCompletionRequest& request) {
  return json::write(request);
}
inline std::optional<std::string> serialize_update_resolution_request(const UpdateResolutionRequest& request) {
  return json::write(request);
}
inline std::optional<std::string> serialize_handoff_request(const HandoffRequest& request) {
  return json::write(request);
}

}  // namespace kestrune
