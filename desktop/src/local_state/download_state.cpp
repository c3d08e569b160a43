/*
 * Builds, checks and converts the saved download record. status_text and parse_status are inverses
 * over the three statuses: the state store writes a row with the first and reads it back with the
 * second, and its table accepts the same three words. That store also runs validate_download_state
 * before writing a record and after reading one.
 */
#include "local_state/download_state.h"

namespace kestrune::local_state {

std::string_view status_text(DownloadInstallationStatus status) {
  switch (status) {
    case DownloadInstallationStatus::TRANSFERRING: return "TRANSFERRING";
    case DownloadInstallationStatus::INSTALLED_LOCAL: return "INSTALLED_LOCAL";
    case DownloadInstallationStatus::CONFIRMED: return "CONFIRMED";
  }
  // Reached only by a value outside the enumerators; without it the function would end with no
  // return value.
  return "TRANSFERRING";
}

std::optional<DownloadInstallationStatus> parse_status(std::string_view text) {
  if (text == "TRANSFERRING") return DownloadInstallationStatus::TRANSFERRING;
  if (text == "INSTALLED_LOCAL") return DownloadInstallationStatus::INSTALLED_LOCAL;
  if (text == "CONFIRMED") return DownloadInstallationStatus::CONFIRMED;
  // Matching is exact, so "confirmed" gives nullopt, which load_download_state reports as an
  // error.
  return std::nullopt;
}

DownloadInstallationState installation_record(const SessionId& sessionId, const ReleaseIdentity& release,
                                              std::string destination, DownloadInstallationStatus status) {
  return {sessionId, release.releaseId, release.manifestSha256, std::move(destination), status};
}

bool is_absolute_destination(std::string_view destination) {
  // "/data/app" passes, while "data/app" and an empty string fail. A NUL would cut the path short
  // wherever it is passed as a C string.
  return destination.starts_with('/') && destination.find('\0') == std::string_view::npos;
}

bool validate_download_state(const DownloadInstallationState& state) {
  return !state.sessionId.empty() && !state.releaseId.empty() && !state.destination.empty() &&
         is_absolute_destination(state.destination);
}

void serialize_download_state(json::Writer& writer, const DownloadInstallationState& state) {
  writer.begin_object()
      .key("sessionId")
      .string(state.sessionId.text())
      .key("releaseId")
      .string(state.releaseId.text())
      .key("manifestSha256")
      .string(state.manifestSha256.hex())
      .key("destination")
      .string(state.destination)
      .key("status")
      .string(status_text(state.status))
      .end_object();
}

std::string serialize_download_state(const DownloadInstallationState& state) {
  json::Writer writer;
  serialize_download_state(writer, state);
  return writer.take();
}

}  // namespace kestrune::local_state
