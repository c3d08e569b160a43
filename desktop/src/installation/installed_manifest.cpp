#include "installation/installed_manifest.h"

#include "installation/installation_root.h"
#include "installation/layout.h"
#include "installation/strict_document.h"
#include "platform/path_components.h"

namespace kestrune::installation {

std::optional<std::string> serialize_installed_manifest(const InstalledManifest& manifest) {
  return json::write(manifest);
}

void serialize_objects_field(json::Writer& w, const std::vector<ObjectRef>& objects) {
  w.key("objects");
  json::write_to(w, objects);
}

std::expected<InstalledManifest, InstallationError> read_json_file_bounded(const std::string& path,
                                                                           platform::Env& env) {
  auto manifest = read_strict_document<InstalledManifest>(env.files(), path, kInstalledManifestLimit,
                                                          /*follow_links=*/false);
  if (!manifest) return std::unexpected(InstallationError::JournalMismatch);
  return std::move(*manifest);
}

std::expected<InstalledManifest, InstallationError> read_installed_manifest(const InstallationRoot& root,
                                                                            platform::Env& env) {
  if (!platform::is_absolute_path(root.path())) return std::unexpected(InstallationError::RootInvalid);
  const auto info = env.files().stat(root.path());
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  auto manifest = read_json_file_bounded(root.installed_manifest(), env);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto checked = check_installed_manifest(root, *manifest); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*manifest);
}

std::expected<void, InstallationError> check_installed_manifest(const InstallationRoot& root,
                                                                const InstalledManifest& manifest) {
  if (auto valid = validate_install_identity(manifest); !valid) return valid;
  if (auto layout = build_installation_layout(root, manifest.sessionId, manifest.files); !layout) {
    return std::unexpected(layout.error());
  }
  return {};
}

bool installed_manifests_equal(const InstalledManifest& a, const InstalledManifest& b) {
  return a.schemaVersion == b.schemaVersion && a.sessionId == b.sessionId && a.releaseId == b.releaseId &&
         a.editionId == b.editionId && a.version == b.version && a.manifestSha256 == b.manifestSha256 &&
         a.files == b.files;
}

}  // namespace kestrune::installation
