#include "installation/installation_root.h"

#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"

namespace kestrune::installation {

InstallationRoot::InstallationRoot(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  path_ = std::string(root);
}

std::optional<InstallationRoot> InstallationRoot::normalised(std::string_view destination) {
  auto root = platform::normalized_path(destination);
  if (!root) return std::nullopt;
  return InstallationRoot(*root);
}

std::string InstallationRoot::metadata(std::string_view name) const {
  return platform::join_path(platform::join_path(path_, kMetadataDirectory), name);
}

std::string InstallationRoot::installed_manifest() const { return metadata(kInstalledManifestName); }

std::string InstallationRoot::update_staging() const { return metadata(kUpdateStagingName); }

std::string InstallationRoot::update_backups() const { return metadata(kUpdateBackupsName); }

std::string InstallationRoot::session_staging(std::string_view sessionId) const {
  return platform::join_path(update_staging(), sessionId);
}

std::string InstallationRoot::session_backup(std::string_view sessionId) const {
  return platform::join_path(update_backups(), sessionId);
}

}  // namespace kestrune::installation
