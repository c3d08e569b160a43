/*
 * Builds two helpers on Env's primitives: a pause on a sleeper of its own, and a volume probe that
 * reduces every failure to FilesystemUnavailable.
 */
#include "platform/env.h"

namespace kestrune::platform {

void Env::pause(std::chrono::milliseconds duration) { (void)new_sleeper()->sleep_for(duration); }

std::expected<VolumeInfo, InstallationError> Env::probe_volume(const std::string& path) {
  auto volume = volumes().probe(path);
  if (volume) return std::move(*volume);
  // A failure that carries no text writes no blank line.
  if (!volume.error().line.empty()) diagnostic(volume.error().line);
  return std::unexpected(InstallationError::FilesystemUnavailable);
}

}  // namespace kestrune::platform
