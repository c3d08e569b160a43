// The one persisted record of the current download or installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ids.h"
#include "common/json.h"
#include "common/release_identity.h"
#include "common/sha256_digest.h"

namespace kestrune::local_state {

enum class DownloadInstallationStatus : std::uint8_t {
  TRANSFERRING,
  INSTALLED_LOCAL,
  CONFIRMED,
};

std::string_view status_text(DownloadInstallationStatus status);
std::optional<DownloadInstallationStatus> parse_status(std::string_view text);

struct DownloadInstallationState {
  SessionId sessionId;  // kept as the store sent it
  ReleaseId releaseId;
  Sha256Digest manifestSha256;
  std::string destination;  // absolute path
  DownloadInstallationStatus status = DownloadInstallationStatus::TRANSFERRING;

  friend bool operator==(const DownloadInstallationState&, const DownloadInstallationState&) = default;
};

// The record of `release`, installed (or being installed) by `sessionId` at
// `destination`.
DownloadInstallationState installation_record(const SessionId& sessionId, const ReleaseIdentity& release,
                                              std::string destination, DownloadInstallationStatus status);

// True when the destination is an absolute path: on this platform one that
// begins with '/' and holds no NUL.
bool is_absolute_destination(std::string_view destination);

// The record checks: ids that were filled and an absolute destination.
bool validate_download_state(const DownloadInstallationState& state);

// Writes the record's JSON form: sessionId, releaseId, manifestSha256,
// destination, status, all strings.
void serialize_download_state(json::Writer& writer, const DownloadInstallationState& state);
std::string serialize_download_state(const DownloadInstallationState& state);

}  // namespace kestrune::local_state
