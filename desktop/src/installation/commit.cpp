#include "installation/commit.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "download_engine/part_path.h"
#include "installation/durable_file.h"
#include "installation/install_journal.h"
#include "installation/install_log.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"
#include "platform/volume_probe.h"

namespace kestrune::installation {
namespace {

using platform::FileKind;

// The installed manifest's path relative to an installation root.
constexpr std::string_view kManifestRelative = ".kestrune/installed-manifest.json";

std::string quoted(std::string_view path) { return text::quote_for_diagnostic(path); }

std::string metadata_root(std::string_view root) {
  return platform::join_path(root, kMetadataDirectory);
}

// A size-0 file needs no download: it is made empty where it is missing.
void create_empty_if_missing(const std::string& target, const InstallIo& io) {
  if (io.fs->stat(target)) return;
  if (const auto parent = platform::parent_path(target)) {
    (void)create_directories(*io.fs, *parent);
  }
  if (auto file = io.fs->open_writable(target, platform::WriteMode::CreateNew)) {
    (void)(*file)->close();
  }
}

// An empty duplicate: made where missing, emptied where it holds bytes.
void make_empty(const std::string& target, const InstallIo& io) {
  const auto info = io.fs->lstat(target);
  if (info && info->kind == FileKind::Regular && info->size == 0) return;
  if (const auto parent = platform::parent_path(target)) {
    (void)create_directories(*io.fs, *parent);
  }
  if (auto file = io.fs->open_writable(target, platform::WriteMode::Truncate)) {
    (void)(*file)->close();
  }
}

std::expected<void, InstallationError> materialize_duplicate_paths(
    const InstallationLayout& layout, std::string_view filesystem, const InstallIo& io) {
  auto log = [&](const std::string& message) { install_log(layout, message, io); };
  log("materialize_duplicate_paths: starting");
  const std::string name = platform::filesystem_name_upper(filesystem);
  if (name != "NTFS" && name != "EXFAT") {
    log("materialize_duplicate_paths: unsupported filesystem: " + name);
    return std::unexpected(InstallationError::FilesystemUnsupported);
  }
  const bool hard_links = name == "NTFS";

  std::unordered_map<std::string_view, const PlanEntry*> primaries;
  primaries.reserve(layout.entries.size());
  std::uint32_t duplicates = 0;
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const PlanEntry& d = layout.entries[i];
    const auto [it, inserted] = primaries.try_emplace(d.storageObjectId, &d);
    if (inserted) continue;
    const PlanEntry& p = *it->second;
    ++duplicates;

    if (p.sha256 != d.sha256 || p.sizeBytes != d.sizeBytes) {
      log("materialize_duplicate_paths: manifest mismatch at " + std::to_string(i));
      return std::unexpected(InstallationError::ManifestPathInvalid);
    }
    promote_part_file(p.target, p.sizeBytes, p.sha256, io);
    if (p.sizeBytes == 0) create_empty_if_missing(p.target, io);
    const auto primary = io.fs->lstat(p.target);
    if (!primary) {
      log("materialize_duplicate_paths: primary target missing " + quoted(p.target) + ": " +
          platform::describe(primary.error()));
      return std::unexpected(InstallationError::PayloadIncomplete);
    }
    if (primary->kind != FileKind::Regular || primary->size != p.sizeBytes) {
      log("materialize_duplicate_paths: primary size mismatch " + quoted(p.target) +
          ": expected " + std::to_string(p.sizeBytes) + " got " + std::to_string(primary->size));
      return std::unexpected(InstallationError::PayloadIncomplete);
    }

    promote_part_file(d.target, d.sizeBytes, d.sha256, io);
    if (d.sizeBytes == 0) {
      // Nothing to share: an empty file is its own copy.
      make_empty(d.target, io);
      continue;
    }
    if (const auto existing = io.fs->lstat(d.target)) {
      if (existing->kind != FileKind::Regular) {
        return std::unexpected(InstallationError::RootInvalid);
      }
      // A link or an atomic copy: a file of full length is complete.
      if (existing->size == d.sizeBytes) continue;
      (void)io.fs->remove_file(d.target);
    }
    const auto parent = platform::parent_path(d.target);
    if (!parent) return std::unexpected(InstallationError::RootInvalid);
    if (!io.fs->stat(*parent)) {
      if (auto made = create_directories(*io.fs, *parent); !made) {
        log("materialize_duplicate_paths: create_dir_all failed for " + quoted(*parent) + ": " +
            platform::describe(made.error()));
        return std::unexpected(InstallationError::FilesystemUnavailable);
      }
    }
    if (hard_links) {
      auto linked = io.fs->link(p.target, d.target);
      if (linked) continue;
      auto copied = copy_file_atomically(*io.fs, p.target, d.target);
      if (copied) continue;
      log("materialize_duplicate_paths: link and copy failed for " + quoted(p.target) + " -> " +
          quoted(d.target) + ": link=" + platform::describe(linked.error()) +
          ", copy=" + platform::describe(copied.error()));
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
    if (auto copied = copy_file_atomically(*io.fs, p.target, d.target); !copied) {
      log("materialize_duplicate_paths: copy failed for " + quoted(p.target) + " -> " +
          quoted(d.target) + ": " + platform::describe(copied.error()));
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  log("materialize_duplicate_paths: completed, " + std::to_string(duplicates) +
      " duplicates processed");
  return {};
}

std::expected<void, InstallationError> validate_payload_files(const InstallationLayout& layout,
                                                              const InstallIo& io) {
  const std::string count = std::to_string(layout.entries.size());
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const PlanEntry& e = layout.entries[i];
    promote_part_file(e.target, e.sizeBytes, e.sha256, io);
    if (e.sizeBytes == 0) create_empty_if_missing(e.target, io);
    const std::string position = std::to_string(i) + "/" + count;
    const auto info = io.fs->lstat(e.target);
    if (!info) {
      install_log(layout,
                  "prepare_installation_commit: file " + position + " target missing " +
                      quoted(e.target) + ": " + platform::describe(info.error()),
                  io);
      return std::unexpected(InstallationError::PayloadIncomplete);
    }
    if (info->kind != FileKind::Regular || info->size != e.sizeBytes) {
      install_log(layout,
                  "prepare_installation_commit: file " + position + " size mismatch " +
                      quoted(e.target) + ": expected " + std::to_string(e.sizeBytes) + " got " +
                      std::to_string(info->size),
                  io);
      return std::unexpected(InstallationError::PayloadIncomplete);
    }
  }
  return {};
}

std::expected<void, InstallationError> write_payload_manifest(const InstallationLayout& layout,
                                                              const InstallIdentity& identity,
                                                              const InstallIo& io) {
  const InstalledManifest expected = expected_installed_manifest(layout, identity);
  const std::string payload = payload_root(layout);
  const std::string metadata = metadata_root(payload);
  const auto info = io.fs->lstat(metadata);
  if (!info) {
    if (auto made = create_directories(*io.fs, metadata); !made) {
      install_log(layout,
                  "create_dir_all metadata_root failed: " + platform::describe(made.error()), io);
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  } else if (info->kind != FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }

  const std::string manifest_path = installed_manifest_path(payload);
  if (!io.fs->stat(manifest_path)) {
    if (auto written = write_json_once(manifest_path, expected, io); !written) {
      install_log(layout,
                  "write_json_once manifest failed: " +
                      std::string(debug_name(written.error())),
                  io);
      return written;
    }
    return {};
  }
  const auto existing = read_json_file_bounded(manifest_path, io);
  if (!existing) return std::unexpected(existing.error());
  if (!installed_manifests_equal(*existing, expected)) {
    install_log(layout, "prepare_installation_commit: installed-manifest mismatch", io);
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

// Moves a payload (or any tree) into place. With a plan, stray temporary
// files that an interrupted write left in the payload are dropped instead of
// being carried into the installation.
class TreeMover {
 public:
  TreeMover(const InstallIo& io, const std::unordered_set<std::string>* planned)
      : io_(io), planned_(planned) {}

  std::expected<void, InstallationError> move(const std::string& source,
                                              const std::string& destination,
                                              const std::string& relative) {
    if (auto ready = prepare_destination(destination, relative.empty()); !ready) return ready;
    auto names = io_.fs->list_directory(source);
    if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
    std::sort(names->begin(), names->end());

    struct Entry {
      std::string name;
      FileKind kind;
    };
    std::vector<Entry> now;
    std::vector<Entry> last;
    for (std::string& name : *names) {
      const auto info = io_.fs->lstat(platform::join_path(source, name));
      if (!info) return std::unexpected(InstallationError::FilesystemUnavailable);
      const std::string path = platform::join_path(relative, name);
      const bool deferred = path == kMetadataDirectory || path == kManifestRelative;
      (deferred ? last : now).push_back(Entry{std::move(name), info->kind});
    }
    // The installed manifest is what marks an installation complete: it
    // moves only after everything else is in place and on disk.
    for (const auto* group : {&now, &last}) {
      for (const Entry& e : *group) {
        if (auto moved = move_entry(source, destination, relative, e.name, e.kind); !moved) {
          return moved;
        }
      }
      if (!group->empty() && !io_.fs->sync_directory(destination)) {
        return std::unexpected(InstallationError::FilesystemUnavailable);
      }
    }
    return {};
  }

 private:
  std::expected<void, InstallationError> prepare_destination(const std::string& destination,
                                                             bool top) {
    // The top is the final root the user chose, which may itself be a link;
    // below it a link is never written through.
    const auto info = top ? io_.fs->stat(destination) : io_.fs->lstat(destination);
    if (!info) {
      const auto made =
          top ? create_directories(*io_.fs, destination) : io_.fs->create_directory(destination);
      if (!made) return std::unexpected(InstallationError::FilesystemUnavailable);
      return {};
    }
    if (info->kind == FileKind::Symlink) return std::unexpected(InstallationError::ReparsePoint);
    if (info->kind != FileKind::Directory) return std::unexpected(InstallationError::RootInvalid);
    return {};
  }

  std::expected<void, InstallationError> move_entry(const std::string& source,
                                                    const std::string& destination,
                                                    const std::string& relative,
                                                    const std::string& name, FileKind kind) {
    const std::string from = platform::join_path(source, name);
    const std::string to = platform::join_path(destination, name);
    const std::string path = platform::join_path(relative, name);
    if (kind == FileKind::Directory) {
      if (auto moved = move(from, to, path); !moved) return moved;
      remove_dir_with_retry(from, io_);
      return {};
    }
    if (planned_ != nullptr && !planned_->contains(path) && is_temporary_name(name)) {
      (void)io_.fs->remove_file(from);
      return {};
    }
    // No deletion first: the rename replaces a file in one step, so a move
    // that fails never costs the file already at `to`.
    if (rename_with_retry(from, to, io_)) return {};
    if (!copy_file_atomically(*io_.fs, from, to)) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
    (void)io_.fs->remove_file(from);
    return {};
  }

  const InstallIo& io_;
  const std::unordered_set<std::string>* planned_;
};

}  // namespace

InstalledManifest expected_installed_manifest(const InstallationLayout& layout,
                                              const InstallIdentity& identity) {
  InstalledManifest manifest = installed_manifest_of(layout.sessionId, identity);
  manifest.files.reserve(layout.entries.size());
  for (const PlanEntry& e : layout.entries) {
    manifest.files.push_back(InstalledFile{e.path, e.storageObjectId, e.sha256, e.sizeBytes});
  }
  return manifest;
}

std::expected<void, InstallationError> verify_installed_manifest(const std::string& root,
                                                                 const InstallationLayout& layout,
                                                                 const InstallIdentity& identity,
                                                                 const InstallIo& io) {
  const std::string path = installed_manifest_path(root);
  if (!io.fs->stat(path)) return std::unexpected(InstallationError::JournalMismatch);
  const auto manifest = read_json_file_bounded(path, io);
  if (!manifest) return std::unexpected(manifest.error());
  if (!installed_manifests_equal(*manifest, expected_installed_manifest(layout, identity))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

void promote_part_file(const std::string& target, std::uint64_t size, const std::string& sha256,
                       const InstallIo& io) {
  if (io.fs->lstat(target)) return;
  const std::string part = part_path(target);
  // Only bytes that hash to the expected digest become a target; anything
  // else stays a part file for the download to resume or replace.
  if (!platform::file_matches(*io.fs, part, size, sha256)) return;
  (void)io.fs->rename_no_replace(part, target);
}

std::expected<void, InstallationError> prepare_installation_commit(
    const InstallationLayout& layout, const InstallIdentity& identity, std::string_view filesystem,
    const InstallIo& io) {
  auto log = [&](std::string_view message) { install_log(layout, message, io); };
  log("prepare_installation_commit: step 1 - validate identity");
  if (auto valid = validate_install_identity(identity); !valid) return valid;

  log("prepare_installation_commit: step 2 - verify journal");
  if (auto verified = verify_journal(layout, io); !verified) {
    log("verify_journal failed: " + std::string(debug_name(verified.error())));
    return verified;
  }

  log("prepare_installation_commit: step 3 - materialize duplicates");
  if (auto done = materialize_duplicate_paths(layout, filesystem, io); !done) return done;

  log("prepare_installation_commit: step 4 - validating payload files");
  if (auto valid = validate_payload_files(layout, io); !valid) return valid;

  log("prepare_installation_commit: step 5 - writing installed-manifest");
  if (auto written = write_payload_manifest(layout, identity, io); !written) return written;
  log("prepare_installation_commit: completed successfully");
  return {};
}

std::expected<CommitState, InstallationError> check_commit_recovery(
    const InstallationLayout& layout, const InstallIdentity& identity, const InstallIo& io) {
  if (auto valid = validate_install_identity(identity); !valid) {
    return std::unexpected(valid.error());
  }
  const auto root = io.fs->stat(layout.finalRoot);
  if (!root) {
    if (auto verified = verify_journal(layout, io); !verified) {
      return std::unexpected(verified.error());
    }
    return CommitState::NotCommitted;
  }
  if (root->kind != FileKind::Directory) return std::unexpected(InstallationError::RootInvalid);
  if (verify_installed_manifest(layout.finalRoot, layout, identity, io)) {
    return CommitState::AlreadyCommitted;
  }
  if (!io.fs->stat(layout.stagingRoot)) return CommitState::NotCommitted;
  if (auto verified = verify_journal(layout, io); !verified) {
    return std::unexpected(verified.error());
  }
  return CommitState::NotCommitted;
}

std::expected<CommitState, InstallationError> commit_prepared_installation(
    const InstallationLayout& layout, const InstallIdentity& identity, const InstallIo& io) {
  auto log = [&](std::string_view message) { install_log(layout, message, io); };
  log("commit_prepared_installation: checking recovery");
  const auto state = check_commit_recovery(layout, identity, io);
  if (!state) return state;
  if (*state == CommitState::AlreadyCommitted) return state;

  if (auto verified = verify_journal(layout, io); !verified) {
    return std::unexpected(verified.error());
  }
  log("commit_prepared_installation: verifying installed manifest in payload");
  const std::string payload = payload_root(layout);
  if (auto verified = verify_installed_manifest(payload, layout, identity, io); !verified) {
    return std::unexpected(verified.error());
  }

  log("commit_prepared_installation: ensuring final_root directory exists");
  if (!io.fs->stat(layout.finalRoot) && !create_directories(*io.fs, layout.finalRoot)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  const auto root = io.fs->stat(layout.finalRoot);
  if (!root || root->kind != FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }

  log("commit_prepared_installation: moving payload into destination");
  std::unordered_set<std::string> planned;
  planned.reserve(layout.entries.size() + 1);
  for (const PlanEntry& e : layout.entries) planned.insert(e.path);
  planned.insert(std::string(kManifestRelative));
  if (auto moved = TreeMover(io, &planned).move(payload, layout.finalRoot, ""); !moved) {
    return std::unexpected(moved.error());
  }
  remove_dir_with_retry(payload, io);
  log("commit_prepared_installation: completed successfully");
  return CommitState::Committed;
}

std::expected<void, InstallationError> move_tree(const std::string& source,
                                                 const std::string& destination,
                                                 const InstallIo& io) {
  return TreeMover(io, nullptr).move(source, destination, "");
}

std::expected<void, InstallationError> remove_install_staging(const std::string& root,
                                                              std::string_view sessionId,
                                                              std::string_view releaseId,
                                                              std::string_view manifestSha256,
                                                              const InstallIo& io) {
  const auto manifest = read_installed_manifest(root, io);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->sessionId != sessionId || manifest->releaseId != releaseId ||
      manifest->manifestSha256 != manifestSha256) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  const auto layout = build_installation_layout(root, sessionId, manifest->files);
  if (!layout) return std::unexpected(layout.error());
  const InstallIdentity identity{manifest->releaseId, manifest->editionId, manifest->version,
                                 manifest->manifestSha256};
  // The document was read and checked just above: comparing it with the one
  // this layout would write needs no second read (it adds the schema version).
  if (!installed_manifests_equal(*manifest, expected_installed_manifest(*layout, identity))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }

  if (!io.fs->stat(layout->stagingRoot)) return {};
  const auto names = io.fs->list_directory(layout->stagingRoot);
  if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
  for (const std::string& name : *names) {
    if (!io.fs->lstat(platform::join_path(layout->stagingRoot, name))) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  const auto unavailable = std::unexpected(InstallationError::FilesystemUnavailable);
  if (names->empty()) {
    if (!io.fs->remove_directory(layout->stagingRoot)) return unavailable;
    return {};
  }
  if (names->size() != 1 || (*names)[0] != kJournalName) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  if (auto verified = verify_journal(*layout, io); !verified) return verified;
  if (!io.fs->remove_file(install_journal_path(*layout))) return unavailable;
  if (!io.fs->remove_directory(layout->stagingRoot)) return unavailable;
  return {};
}

}  // namespace kestrune::installation
