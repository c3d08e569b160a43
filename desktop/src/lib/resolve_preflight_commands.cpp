#include "lib/resolve_preflight_commands.h"

#include "download_api/store_session.h"
#include "installation/layout.h"
#include "installation/preflight.h"

namespace kestrune {

CommandResult resolve_download_task(const DownloaderRuntime& runtime) {
  auto resolved = StoreSession(runtime.state->session, runtime.download).resolve_download();
  if (!resolved) {
    runtime.env->diagnostic("downloader: resolve failed: " +
                            std::string(debug_name(resolved.error())));
    return std::unexpected(resolved.error());
  }
  auto text = json::write(*resolved);
  if (!text) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*text);
}

CommandResult preflight_installation_task(const std::string& destination,
                                          const DownloaderRuntime& runtime) {
  auto resolved = StoreSession(runtime.state->session, runtime.download).resolve_download();
  if (!resolved) return std::unexpected(resolved.error());
  auto layout = installation::build_installation_layout(destination, resolved->sessionId,
                                                        resolved->files);
  if (!layout) return std::unexpected(layout.error());
  auto report = installation::preflight_installation_scan(*layout, *runtime.env);
  if (!report) return std::unexpected(report.error());
  return installation::serialize_preflight_report(*report);
}

}  // namespace kestrune
