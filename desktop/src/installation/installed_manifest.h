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
  SessionId sessionId;
  std::vector<FileRecord> files;
};

// The document as it is read back, its ids and digest still text: a
// document that names a malformed release is refused as an invalid identity
// and one that names a malformed session as an invalid root, as the checks
// of an installation have it, rather than as an unreadable document.
struct InstalledManifestText {
  std::uint8_t schemaVersion = 1;
  std::string sessionId;
  std::string releaseId;
  std::string editionId;
  std::string version;
  std::string manifestSha256;
  std::vector<FileRecord> files;
};

// Both forms are written and read with the same members.
template <typename T>
constexpr auto installed_manifest_members() {
  return std::tuple{json::member("schemaVersion", &T::schemaVersion),
                    json::member("sessionId", &T::sessionId),
                    json::member("releaseId", &T::releaseId),
                    json::member("editionId", &T::editionId),
                    json::member("version", &T::version),
                    json::member("manifestSha256", &T::manifestSha256),
                    json::member("files", &T::files)};
}

}  // namespace kestrune::installation

template <>
struct kestrune::json::Record<kestrune::installation::InstalledManifest> {
  static constexpr std::string_view name = "InstalledManifest";
  static constexpr auto members = installation::installed_manifest_members<installation::InstalledManifest>();
};

template <>
struct kestrune::json::Record<kestrune::installation::InstalledManifestText> {
  static constexpr std::string_view name = "InstalledManifest";
  static constexpr auto members = installation::installed_manifest_members<installation::InstalledManifestText>();
};

namespace kestrune::installation {

// The compact JSON text of the document; none when a text is not UTF-8.
std::optional<std::string> serialize_installed_manifest(const InstalledManifest& manifest);
// Writes the member "objects" (an array of ObjectRef) into the object being
// written.
void serialize_objects_field(json::Writer& w, const std::vector<ObjectRef>& objects);

// The checked form of a document read back: its release ids and digest
// (IdentityInvalid), its version (IdentityInvalid), then its session id
// (RootInvalid).
std::expected<InstalledManifest, InstallationError> installed_manifest_from_text(InstalledManifestText text);

// One installed-manifest document read back and checked as
// installed_manifest_from_text does; none on any failure.
std::optional<InstalledManifest> read_installed_manifest_document(platform::FileSystem& fs, const std::string& path,
                                                                  bool follow_links);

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
