#include "installation/installed_manifest.h"

#include "installation/layout.h"
#include "installation/strict_document.h"
#include "platform/path_components.h"

namespace kestrune::installation {

std::string installed_manifest_path(std::string_view root) {
  return platform::join_path(platform::join_path(root, kMetadataDirectory),
                             kInstalledManifestName);
}

InstalledManifest installed_manifest_of(std::string_view sessionId, const InstallIdentity& identity) {
  InstalledManifest manifest;
  manifest.schemaVersion = 1;
  manifest.sessionId = std::string(sessionId);
  manifest.releaseId = identity.releaseId;
  manifest.editionId = identity.editionId;
  manifest.version = identity.version;
  manifest.manifestSha256 = identity.manifestSha256;
  return manifest;
}

void serialize_installed_file(json::Writer& w, const InstalledFile& file) {
  json::write_to(w, file);
}

void serialize_files_field(json::Writer& w, const std::vector<InstalledFile>& files) {
  w.key("files").begin_array();
  for (const InstalledFile& file : files) serialize_installed_file(w, file);
  w.end_array();
}

std::optional<std::string> serialize_installed_manifest(const InstalledManifest& manifest) {
  return json::write(manifest);
}

void serialize_objects_field(json::Writer& w, const std::vector<ObjectRef>& objects) {
  w.key("objects");
  json::write_to(w, objects);
}

std::expected<InstalledManifest, InstallationError> read_json_file_bounded(const std::string& path,
                                                                           platform::Env& env) {
  auto manifest =
      read_strict_document<InstalledManifest>(env.files(), path, kInstalledManifestLimit);
  if (!manifest) return std::unexpected(InstallationError::JournalMismatch);
  return std::move(*manifest);
}

std::expected<InstalledManifest, InstallationError> read_installed_manifest(const std::string& root,
                                                                            platform::Env& env) {
  if (!platform::is_absolute_path(root)) return std::unexpected(InstallationError::RootInvalid);
  const auto info = env.files().stat(root);
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  auto manifest = read_json_file_bounded(installed_manifest_path(root), env);
  if (!manifest) return std::unexpected(manifest.error());
  const InstallIdentity identity{manifest->releaseId, manifest->editionId, manifest->version,
                                 manifest->manifestSha256};
  if (auto valid = validate_install_identity(identity); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto layout = build_installation_layout(root, manifest->sessionId, manifest->files);
      !layout) {
    return std::unexpected(layout.error());
  }
  return std::move(*manifest);
}

bool installed_files_equal(const std::vector<InstalledFile>& a,
                           const std::vector<InstalledFile>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].sizeBytes != b[i].sizeBytes || a[i].path != b[i].path ||
        a[i].storageObjectId != b[i].storageObjectId || a[i].sha256 != b[i].sha256) {
      return false;
    }
  }
  return true;
}

bool installed_manifests_equal(const InstalledManifest& a, const InstalledManifest& b) {
  return a.schemaVersion == b.schemaVersion && a.sessionId == b.sessionId &&
         a.releaseId == b.releaseId && a.editionId == b.editionId && a.version == b.version &&
         a.manifestSha256 == b.manifestSha256 && a.files.size() == b.files.size() &&
         installed_files_equal(a.files, b.files);
}

}  // namespace kestrune::installation
