/*
 * Resolves the download with the store, then either returns the resolution as JSON or checks a
 * destination against its files. Each command resolves anew, so the preflight does not depend on
 * an earlier resolve call. The preflight's steps feed one another: the root and the resolved files
 * make the layout, and the layout is what both folder checks read. The first step that fails ends
 * the command with its own error.
 */
#include "lib/resolve_preflight_commands.h"

#include "download_api/store_session.h"
#include "installation/layout.h"
#include "installation/preflight.h"
#include "lib/chosen_destination.h"

namespace kestrune::lib {

CommandResult resolve_download_task(const DownloaderRuntime& runtime) {
  auto resolved = download_api::StoreSession(runtime.state->session, runtime.download).resolve_download();
  if (!resolved) {
    runtime.env->diagnostic("downloader: resolve failed: " + std::string(debug_name(resolved.error())));
    return std::unexpected(resolved.error());
  }
  // A resolution that cannot be written as JSON is reported as an invalid answer from the API.
  auto text = json::write(*resolved);
  if (!text) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*text);
}

CommandResult preflight_installation_task(const std::string& destination, const DownloaderRuntime& runtime) {
  auto resolved = download_api::StoreSession(runtime.state->session, runtime.download).resolve_download();
  if (!resolved) return std::unexpected(resolved.error());
  auto root = installation_root_of(destination);
  if (!root) return std::unexpected(root.error());
  auto layout = installation::build_installation_layout(*root, resolved->sessionId, resolved->files);
  if (!layout) return std::unexpected(layout.error());
  // A folder that holds another installation of ours is never installed
  // into: its files would be overwritten with this release's.
  if (other_installation_at(*layout, *resolved, *runtime.env)) {
    // Returned before the scan, so no report is made for such a folder.
    return std::unexpected(InstallationError::DestinationNotEmpty);
  }
  auto report = installation::preflight_installation_scan(*layout, *runtime.env);
  if (!report) return std::unexpected(report.error());
  return installation::serialize_preflight_report(*report);
}

}  // namespace kestrune::lib
