/*
 * Writes the record of an installed release as JSON text, reads it back and checks it against the
 * installation it describes. Each read runs through read_manifest_file, which parses into the form
 * whose ids are still text and hands that to installed_manifest_from_text for conversion. The
 * public readers differ in how much of the error they pass on and in whether links are followed.
 * Only read_installed_manifest also checks the root beforehand and the layout afterwards.
 */
#include "installation/installed_manifest.h"

#include "installation/installation_root.h"
#include "installation/layout.h"
#include "installation/strict_document.h"
#include "platform/path_components.h"

namespace kestrune::installation {

namespace {

// A file's record without its path: the member names and punctuation, an
// object id, a hexadecimal digest and at most twenty digits of size.
constexpr std::size_t kRecordTextBytes = 180;
constexpr std::size_t kDocumentTextBytes = 1024;  // everything but the files

// About the length of the document's text (its paths rarely need escapes).
std::size_t text_size_hint(const InstalledManifest& manifest) {
  // A version of 11 bytes and two files with 7-byte paths give 1024 + 11 + 2 * (180 + 7) = 1409
  // bytes to reserve.
  std::size_t bytes = kDocumentTextBytes + manifest.version.size();
  for (const auto& file : manifest.files) bytes += kRecordTextBytes + file.path.size();
  return bytes;
}

}  // namespace

std::optional<std::string> serialize_installed_manifest(const InstalledManifest& manifest) {
  json::Writer w;
  w.reserve(text_size_hint(manifest));
  json::write_to(w, manifest);
  if (!w.ok()) return std::nullopt;
  return w.take();
}

void serialize_objects_field(json::Writer& w, const std::vector<ObjectRef>& objects) {
  w.key("objects");
  json::write_to(w, objects);
}

std::expected<InstalledManifest, InstallationError> installed_manifest_from_text(InstalledManifestText text) {
  const auto releaseId = ReleaseId::from_text(text.releaseId);
  const auto editionId = EditionId::from_text(text.editionId);
  const auto manifestSha256 = Sha256Digest::from_hex(text.manifestSha256);
  // The release's ids and digest are judged before the session id, so a document with both a
  // malformed release and a malformed session gives IdentityInvalid.
  if (!releaseId || !editionId || !manifestSha256) return std::unexpected(InstallationError::IdentityInvalid);
  InstalledManifest manifest;
  // Assigns the base part alone; the session id, schema version and files keep their defaults
  // until the identity has passed. The version is moved out here, so text.version must not be read
  // afterwards.
  static_cast<ReleaseIdentity&>(manifest) = {*releaseId, *editionId, std::move(text.version), *manifestSha256};
  if (auto valid = validate_install_identity(manifest); !valid) return std::unexpected(valid.error());
  const auto sessionId = SessionId::from_text(text.sessionId);
  if (!sessionId) return std::unexpected(InstallationError::RootInvalid);
  manifest.schemaVersion = text.schemaVersion;
  manifest.sessionId = *sessionId;
  manifest.files = std::move(text.files);
  return manifest;
}

namespace {

// The document at `path` read strictly and checked as it enters: one that
// cannot be read as an installed manifest is JOURNAL_MISMATCH; its ids and
// identity give their own codes.
std::expected<InstalledManifest, InstallationError> read_manifest_file(platform::FileSystem& fs,
                                                                       const std::string& path, bool follow_links) {
  const auto text = platform::read_regular_file(fs, path, kInstalledManifestLimit, follow_links);
  if (!text) return std::unexpected(InstallationError::JournalMismatch);
  InstalledManifestText record;
  record.files.reserve(most_file_records(text->size()));
  if (!read_strict_record_into(*text, record, &InstalledManifestText::files))
    return std::unexpected(InstallationError::JournalMismatch);
  return installed_manifest_from_text(std::move(record));
}

}  // namespace

std::optional<InstalledManifest> read_installed_manifest_document(platform::FileSystem& fs, const std::string& path,
                                                                  bool follow_links) {
  auto manifest = read_manifest_file(fs, path, follow_links);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::expected<InstalledManifest, InstallationError> read_json_file_bounded(const std::string& path,
                                                                           platform::Env& env) {
  auto manifest = read_manifest_file(env.files(), path, /*follow_links=*/false);
  // Malformed ids arrive here as IdentityInvalid or RootInvalid; both are folded into the one code
  // this reader gives.
  if (!manifest) return std::unexpected(InstallationError::JournalMismatch);
  return manifest;
}

std::expected<InstalledManifest, InstallationError> read_installed_manifest(const InstallationRoot& root,
                                                                            platform::Env& env) {
  // The root is judged before the document is opened, so a missing or relative root gives
  // RootInvalid and not the JournalMismatch of an unreadable document.
  if (!platform::is_absolute_path(root.path())) return std::unexpected(InstallationError::RootInvalid);
  const auto info = env.files().stat(root.path());
  if (!info || info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  auto manifest = read_manifest_file(env.files(), root.installed_manifest(), /*follow_links=*/false);
  if (!manifest) return manifest;
  if (auto checked = check_installed_manifest(root, *manifest); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*manifest);
}

std::expected<void, InstallationError> check_installed_manifest(const InstallationRoot& root,
                                                                const InstalledManifest& manifest) {
  if (auto valid = validate_install_identity(manifest); !valid) return valid;
  // The session id and root are judged first, then the files in their order, where the first fault
  // decides. An empty file list is refused with ManifestPathInvalid.
  return check_installation_layout(root, manifest.sessionId, manifest.files);
}

bool installed_manifests_equal(const InstalledManifest& a, const InstalledManifest& b) {
  // The file lists are compared position by position, so the same files in another order make
  // unequal manifests.
  return a.schemaVersion == b.schemaVersion && a.sessionId == b.sessionId && a.releaseId == b.releaseId &&
         a.editionId == b.editionId && a.version == b.version && a.manifestSha256 == b.manifestSha256 &&
         a.files == b.files;
}

}  // namespace kestrune::installation
