/*
 * Derives the paths of an installation from one stored root text. The constructor and the
 * normalising factory settle the spelling once, and the other methods join names onto it without
 * touching the disk. Metadata paths build on one another, from the metadata folder to the update
 * folders to a session's own folder, so a change to one step moves all those below it.
 */
#include "installation/installation_root.h"

#include <algorithm>

#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"

namespace kestrune::installation {

// The size check keeps a lone '/', so "///" becomes "/" while "/games/Title//" becomes
// "/games/Title". An empty root stays empty.
InstallationRoot::InstallationRoot(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  path_ = std::string(root);
}

std::optional<InstallationRoot> InstallationRoot::normalised(std::string_view destination) {
  auto root = platform::normalized_path(destination);
  if (!root) return std::nullopt;
  return InstallationRoot(*root);
}

bool InstallationRoot::names_a_folder() const {
  // "/" is absolute but has no components, so it is refused before back() is called on an empty
  // list. A NUL is refused because system calls would end the path there.
  const platform::PathParts parts = platform::split_path(path_);
  return parts.absolute && path_.find('\0') == std::string::npos && !parts.components.empty() &&
         parts.components.back() != "..";
}

bool InstallationRoot::names_fit(std::size_t maxNameBytes) const {
  // The limit applies to each component in bytes, not characters: a name of 100 three-byte UTF-8
  // characters counts as 300. A root without components fits any limit.
  return std::ranges::all_of(platform::split_path(path_).components,
                             [&](std::string_view name) { return name.size() <= maxNameBytes; });
}

std::optional<std::string> InstallationRoot::parent() const { return platform::parent_path(path_); }

std::optional<std::string> InstallationRoot::first_install_staging(std::string_view sessionId) const {
  const auto folder = parent();
  if (!folder) return std::nullopt;
  return platform::join_path(*folder, std::string(kStagingPrefix) + std::string(sessionId));
}

std::expected<std::string, InstallationError> InstallationRoot::file(std::string_view relative) const {
  return safe_join(path_, relative);
}

std::string InstallationRoot::metadata_folder() const { return platform::join_path(path_, kMetadataDirectory); }

std::string InstallationRoot::metadata(std::string_view name) const {
  return platform::join_path(metadata_folder(), name);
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
