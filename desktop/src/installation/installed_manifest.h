// The installation's own record of what it holds:
// `.kestrune/installed-manifest.json` in the installation root.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/file_record.h"
#include "common/json.h"
#include "common/release_identity.h"
#include "installation/installation_root.h"
#include "installation/layout.h"
#include "installation/manifest_path.h"
#include "platform/env.h"

namespace kestrune::installation {

inline constexpr std::string_view kInstalledManifestName = "installed-manifest.json";
inline constexpr std::uint64_t kInstalledManifestLimit = 67'108'864;  // 64 MiB

// The release it holds, installed by one session, and the release's files.
struct InstalledManifest : ReleaseIdentity {
  std::uint8_t schemaVersion = 1;
  std::string sessionId;
  std::vector<FileRecord> files;
};

}  // namespace kestrune::installation

template <>
struct kestrune::json::Record<kestrune::installation::InstalledManifest> {
  using T = kestrune::installation::InstalledManifest;
  static constexpr std::string_view name = "InstalledManifest";
  static constexpr auto members = std::tuple{json::member("schemaVersion", &T::schemaVersion),
                                             json::member("sessionId", &T::sessionId),
                                             json::member("releaseId", &T::releaseId),
                                             json::member("editionId", &T::editionId),
                                             json::member("version", &T::version),
                                             json::member("manifestSha256", &T::manifestSha256),
                                             json::member("files", &T::files)};
};

namespace kestrune::installation {

// The compact JSON text of the document; none when a text is not UTF-8.
std::optional<std::string> serialize_installed_manifest(const InstalledManifest& manifest);
// Writes the member "objects" (an array of ObjectRef) into the object being
// written.
void serialize_objects_field(json::Writer& w, const std::vector<ObjectRef>& objects);

// Reads one installed-manifest document: not a link, not a directory, at most
// 64 MiB, and exactly the declared members. Every failure is JournalMismatch.
std::expected<InstalledManifest, InstallationError> read_json_file_bounded(const std::string& path,
                                                                           platform::Env& env);

// Reads and checks the installed manifest of the installation at `root`: the
// root an existing directory given by an absolute path, the release identity
// valid, and the session id, root and every path acceptable to an
// installation layout.
std::expected<InstalledManifest, InstallationError> read_installed_manifest(const InstallationRoot& root,
                                                                            platform::Env& env);

// The checks that read_installed_manifest makes of the document it read: the
// release identity valid, and the session id, `root` and every path
// acceptable to an installation layout.
std::expected<void, InstallationError> check_installed_manifest(const InstallationRoot& root,
                                                                const InstalledManifest& manifest);

bool installed_manifests_equal(const InstalledManifest& a, const InstalledManifest& b);

}  // namespace kestrune::installation
