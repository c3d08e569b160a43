#include "installation/commit.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "common/threads.h"
#include "installation/durable_file.h"
#include "installation/install_journal.h"
#include "installation/install_log.h"
#include "installation/installation_root.h"
#include "platform/directories.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"
#include "platform/volume_probe.h"

namespace kestrune::installation {
namespace {

using platform::FileKind;

// The installed manifest's path relative to an installation root.
constexpr std::string_view kManifestRelative = ".kestrune/installed-manifest.json";

std::string quoted(std::string_view path) { return text::quote_for_diagnostic(path); }

// A size-0 file needs no download: it is made empty where it is missing.
void create_empty_if_missing(const std::string& target, platform::Env& env) {
  if (env.files().stat(target)) return;
  if (const auto parent = platform::parent_path(target)) {
    (void)platform::create_dir_all(env.files(), *parent, platform::Durability::Lazy);
  }
  if (auto file = env.files().open_writable(target, platform::WriteMode::CreateNew)) {
    (void)(*file)->close();
  }
}

// An empty duplicate: made where missing, emptied where it holds bytes.
void make_empty(const std::string& target, platform::Env& env) {
  const auto info = env.files().lstat(target);
  if (info && info->kind == FileKind::Regular && info->size == 0) return;
  if (const auto parent = platform::parent_path(target)) {
    (void)platform::create_dir_all(env.files(), *parent, platform::Durability::Lazy);
  }
  if (auto file = env.files().open_writable(target, platform::WriteMode::Truncate)) {
    (void)(*file)->close();
  }
}

// The primary path of a shared object, which its duplicates are made from:
// its file `target` promoted from its part file (or made, when empty) and
// then present with its full size. What it is.
std::expected<platform::FileInfo, InstallationError> settle_primary(const InstallationLayout& layout,
                                                                    const PlanEntry& p, const std::string& target,
                                                                    platform::Env& env) {
  promote_part_file(layout, p, env);
  if (p.sizeBytes == 0) create_empty_if_missing(target, env);
  const auto primary = env.files().lstat(target);
  if (!primary) {
    install_log(layout,
                "materialize_duplicate_paths: primary target missing " + quoted(target) + ": " +
                    platform::describe(primary.error()),
                env);
    return std::unexpected(InstallationError::PayloadIncomplete);
  }
  if (primary->kind != FileKind::Regular || primary->size != p.sizeBytes) {
    install_log(layout,
                "materialize_duplicate_paths: primary size mismatch " + quoted(target) + ": expected " +
                    std::to_string(p.sizeBytes) + " got " + std::to_string(primary->size),
                env);
    return std::unexpected(InstallationError::PayloadIncomplete);
  }
  return *primary;
}

// The copies of duplicates still to be made, a batch at a time: each copy
// written under a temporary name beside its path, on a few threads, its
// writeback started; the batch flushed side by side (the file system then
// commits the flushes together rather than one at a time) and checked
// whole; then each renamed onto its path in plan order, and the folders
// that took them flushed. A copy stands at its path only once it is whole
// on the disk, so a later run takes a duplicate of full length as done.
class DuplicateCopies {
 public:
  DuplicateCopies(const InstallationLayout& layout, platform::Env& env) : layout_(layout), env_(env) {}

  // One more copy of `primary` onto `target`; the batch is made once full.
  std::expected<void, InstallationError> add(std::string primary, std::string target) {
    batch_.push_back(Copy{std::move(target), PendingCopy{.from = std::move(primary)}});
    if (batch_.size() < kCopiesFlushedTogether) return {};
    return make();
  }

  // Makes what is left. The first failure in plan order, with its line.
  std::expected<void, InstallationError> make() {
    platform::FileSystem& fs = env_.files();
    split_across_threads(batch_.size(), work_threads(), [&](std::size_t i) { write(batch_[i], fs); });
    split_across_threads(batch_.size(), work_threads(), [&](std::size_t i) { flush(batch_[i], fs); });
    std::expected<void, InstallationError> outcome;
    std::set<std::string> folders;
    for (Copy& c : batch_) {
      if (outcome && !c.error) {
        if (auto renamed = fs.rename(c.pending.temporary, c.target); !renamed) c.error = std::move(renamed.error());
      }
      if (outcome && c.error) {
        install_log(layout_,
                    "materialize_duplicate_paths: copy failed for " + quoted(c.pending.from) + " -> " +
                        quoted(c.target) + ": " + platform::describe(*c.error),
                    env_);
        outcome = std::unexpected(InstallationError::FilesystemUnavailable);
      }
      if (!outcome || c.error) {
        // Not taken: neither it nor any copy after a failure stays behind.
        if (!c.pending.temporary.empty()) (void)fs.remove_file(c.pending.temporary);
        continue;
      }
      folders.insert(platform::containing_directory(c.target));
    }
    batch_.clear();
    if (!platform::sync_directories(fs, {folders.begin(), folders.end()}) && outcome) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
    return outcome;
  }

 private:
  // A few hundred flushes share the file system's commits well, and as
  // many open files stay far below the process's limit on descriptors.
  static constexpr std::size_t kCopiesFlushedTogether = 256;

  struct Copy {
    std::string target;
    PendingCopy pending{};
    std::optional<platform::IoError> error{};
  };

  // The copy's bytes under its temporary name; any thread.
  static void write(Copy& c, platform::FileSystem& fs) {
    // Shared blocks where the file system clones files.
    if (auto begun = begin_copy_beside(fs, c.pending.from, c.target, c.pending); !begun) {
      return fail(c, std::move(begun.error()));
    }
    (void)c.pending.file->start_writeback();  // only a hint: the flush tells what fails
  }

  // The copy flushed, closed and of the primary's length; any thread.
  static void flush(Copy& c, platform::FileSystem& fs) {
    if (c.error) return;
    if (auto finished = finish_copy(fs, c.pending); !finished) fail(c, std::move(finished.error()));
  }

  static void fail(Copy& c, platform::IoError error) {
    c.pending.file.reset();
    c.error = std::move(error);
  }

  const InstallationLayout& layout_;
  platform::Env& env_;
  std::vector<Copy> batch_;
};

// Fills duplicate `d` from its primary, the file `primary` (`settled` as it
// was found): a copy of its own, which shares the primary's blocks where
// the volume clones files, so that the game writing one path in place
// never changes another. A duplicate already of full length is done,
// unless it is the primary's own file under a second name, as a hard link
// left by an earlier build: that one is copied again.
std::expected<void, InstallationError> fill_duplicate(const InstallationLayout& layout, const std::string& primary,
                                                      const platform::FileInfo& settled, const PlanEntry& d,
                                                      DuplicateCopies& copies, platform::Env& env) {
  promote_part_file(layout, d, env);
  std::string target = entry_target(layout, d);
  if (d.sizeBytes == 0) {
    // Nothing to share: an empty file is its own copy.
    make_empty(target, env);
    return {};
  }
  if (const auto existing = env.files().lstat(target)) {
    if (existing->kind != FileKind::Regular) return std::unexpected(InstallationError::RootInvalid);
    const bool primarys_own = existing->device == settled.device && existing->inode == settled.inode;
    if (existing->size == d.sizeBytes && !primarys_own) return {};
    (void)env.files().remove_file(target);
  }
  const auto parent = platform::parent_path(target);
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  if (!env.files().stat(*parent)) {
    if (auto made = platform::create_dir_all(env.files(), *parent, platform::Durability::Lazy); !made) {
      install_log(layout,
                  "materialize_duplicate_paths: create_dir_all failed for " + quoted(*parent) + ": " +
                      platform::describe(made.error()),
                  env);
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  return copies.add(primary, std::move(target));
}

// Every further path of a shared object gets the primary's content in a
// file of its own, on every supported volume. The copies are made a batch
// at a time; a failure met while walking the plan is answered once the
// copies of the entries before it are made, and by the first of those that
// fails, if any: the answer is the first failure in plan order.
std::expected<void, InstallationError> materialize_duplicate_paths(const InstallationLayout& layout,
                                                                   const platform::VolumeInfo& volume,
                                                                   platform::Env& env) {
  auto log = [&](const std::string& message) { install_log(layout, message, env); };
  log("materialize_duplicate_paths: starting");
  if (volume.support == platform::VolumeSupport::Unsupported) {
    log("materialize_duplicate_paths: unsupported filesystem: " + text::ascii_uppercase(volume.filesystem));
    return std::unexpected(InstallationError::FilesystemUnsupported);
  }

  DuplicateCopies copies(layout, env);
  // Each primary by its object, settled once, at its first duplicate.
  struct Primary {
    const PlanEntry* entry;
    std::optional<platform::FileInfo> settled;
  };
  std::unordered_map<std::string_view, Primary> primaries;
  primaries.reserve(layout.entries.size());
  std::uint32_t duplicates = 0;
  auto walk = [&]() -> std::expected<void, InstallationError> {
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
      const PlanEntry& d = layout.entries[i];
      const auto [it, inserted] = primaries.try_emplace(d.storageObjectId.text(), Primary{&d, std::nullopt});
      if (inserted) continue;
      Primary& p = it->second;
      ++duplicates;
      if (p.entry->sha256 != d.sha256 || p.entry->sizeBytes != d.sizeBytes) {
        log("materialize_duplicate_paths: manifest mismatch at " + std::to_string(i));
        return std::unexpected(InstallationError::ManifestPathInvalid);
      }
      const std::string primary = entry_target(layout, *p.entry);
      if (!p.settled) {
        auto settled = settle_primary(layout, *p.entry, primary, env);
        if (!settled) return std::unexpected(settled.error());
        p.settled = *settled;
      }
      if (auto filled = fill_duplicate(layout, primary, *p.settled, d, copies, env); !filled) return filled;
    }
    return {};
  };
  // The copies of the entries before a failure met on the walk come first.
  const auto walked = walk();
  if (auto made = copies.make(); !made) return made;
  if (!walked) return walked;
  log("materialize_duplicate_paths: completed, " + std::to_string(duplicates) + " duplicates processed");
  return {};
}

std::expected<void, InstallationError> validate_payload_files(const InstallationLayout& layout,
                                                              platform::Env& env) {
  const std::string count = std::to_string(layout.entries.size());
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const PlanEntry& e = layout.entries[i];
    const std::string target = entry_target(layout, e);
    // A target already there needs neither promoting nor making: one look.
    auto info = env.files().lstat(target);
    if (!info) {
      promote_part_file(layout, e, env);
      if (e.sizeBytes == 0) create_empty_if_missing(target, env);
      info = env.files().lstat(target);
    }
    const std::string position = std::to_string(i) + "/" + count;
    if (!info) {
      install_log(layout,
                  "prepare_installation_commit: file " + position + " target missing " + quoted(target) + ": " +
                      platform::describe(info.error()),
                  env);
      return std::unexpected(InstallationError::PayloadIncomplete);
    }
    if (info->kind != FileKind::Regular || info->size != e.sizeBytes) {
      install_log(layout,
                  "prepare_installation_commit: file " + position + " size mismatch " + quoted(target) +
                      ": expected " + std::to_string(e.sizeBytes) + " got " + std::to_string(info->size),
                  env);
      return std::unexpected(InstallationError::PayloadIncomplete);
    }
  }
  return {};
}

std::expected<void, InstallationError> write_payload_manifest(const InstallationLayout& layout,
                                                              const ReleaseIdentity& identity, platform::Env& env) {
  const InstalledManifest expected = expected_installed_manifest(layout, identity);
  // The payload is the tree that becomes the installation root.
  const InstallationRoot payload(payload_root(layout));
  const std::string metadata = payload.metadata_folder();
  const auto info = env.files().lstat(metadata);
  if (!info) {
    if (auto made = platform::create_dir_all(env.files(), metadata, platform::Durability::Lazy); !made) {
      install_log(layout, "create_dir_all metadata_root failed: " + platform::describe(made.error()), env);
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  } else if (info->kind != FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }

  const std::string manifest_path = payload.installed_manifest();
  if (!env.files().stat(manifest_path)) {
    if (auto written = write_json_once(manifest_path, expected, env); !written) {
      install_log(layout, "write_json_once manifest failed: " + std::string(debug_name(written.error())), env);
      return written;
    }
    return {};
  }
  const auto existing = read_json_file_bounded(manifest_path, env);
  if (!existing) return std::unexpected(existing.error());
  if (!installed_manifests_equal(*existing, expected)) {
    install_log(layout, "prepare_installation_commit: installed-manifest mismatch", env);
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

// Moves a payload into place. Stray temporary files that an interrupted
// write left in the payload are dropped instead of being carried into the
// installation. Each file moves by one atomic rename, or by an atomic copy
// when no rename can work (another volume). Where a directory is expected,
// a link in the destination is ReparsePoint and anything else RootInvalid:
// nothing is written through a link. A `.kestrune` entry moves after its
// siblings and `installed-manifest.json` after its siblings, with every
// destination directory that took an entry flushed before. Those flushes
// are gathered and made side by side just before a deferred entry moves
// (and at the end), rather than one journal commit per directory as each
// is filled. A directory the destination does not hold yet moves whole, by
// one rename: a first installation renames a few folders instead of every
// file, each of those renames costing a search of the destination folder.
class TreeMover {
 public:
  TreeMover(platform::Env& env, const std::unordered_set<std::string_view>& planned)
      : env_(env), planned_(planned) {}

  std::expected<void, InstallationError> move(const std::string& source, const std::string& destination,
                                              const std::string& relative) {
    if (auto ready = prepare_destination(destination, relative.empty()); !ready) return ready;
    auto names = env_.files().list_directory(source);
    if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
    std::sort(names->begin(), names->end());

    struct Entry {
      std::string name;
      FileKind kind;
    };
    std::vector<Entry> now;
    std::vector<Entry> last;
    for (std::string& name : *names) {
      const auto info = env_.files().lstat(platform::join_path(source, name));
      if (!info) return std::unexpected(InstallationError::FilesystemUnavailable);
      const std::string path = platform::join_path(relative, name);
      const bool deferred = path == kMetadataDirectory || path == kManifestRelative;
      (deferred ? last : now).push_back(Entry{std::move(name), info->kind});
    }
    // The installed manifest is what marks an installation complete: it
    // moves only after everything else is in place and on disk.
    for (const auto* group : {&now, &last}) {
      if (group == &last && !group->empty()) {
        if (auto flushed = flush_filled(); !flushed) return flushed;
      }
      for (const Entry& e : *group) {
        if (auto moved = move_entry(source, destination, relative, e.name, e.kind); !moved) {
          return moved;
        }
      }
      if (!group->empty()) filled_.push_back(destination);
    }
    if (relative.empty()) return flush_filled();
    return {};
  }

 private:
  // Flushes the destination directories filled since the last flush.
  std::expected<void, InstallationError> flush_filled() {
    const bool synced = platform::sync_directories(env_.files(), filled_).has_value();
    filled_.clear();
    if (!synced) return std::unexpected(InstallationError::FilesystemUnavailable);
    return {};
  }

  std::expected<void, InstallationError> prepare_destination(const std::string& destination, bool top) {
    // The top is the final root the user chose, which may itself be a link;
    // below it a link is never written through.
    const auto info = top ? env_.files().stat(destination) : env_.files().lstat(destination);
    if (!info) {
      const auto made = top ? platform::create_dir_all(env_.files(), destination, platform::Durability::Lazy)
                            : env_.files().create_directory(destination);
      if (!made) return std::unexpected(InstallationError::FilesystemUnavailable);
      return {};
    }
    if (info->kind == FileKind::Symlink) return std::unexpected(InstallationError::ReparsePoint);
    if (info->kind != FileKind::Directory) return std::unexpected(InstallationError::RootInvalid);
    return {};
  }

  std::expected<void, InstallationError> move_entry(const std::string& source, const std::string& destination,
                                                    const std::string& relative, const std::string& name,
                                                    FileKind kind) {
    const std::string from = platform::join_path(source, name);
    const std::string to = platform::join_path(destination, name);
    const std::string path = platform::join_path(relative, name);
    if (kind == FileKind::Directory) {
      auto whole = move_whole(from, to, path);
      if (!whole) return std::unexpected(whole.error());
      if (*whole) return {};
      if (auto moved = move(from, to, path); !moved) return moved;
      remove_dir_with_retry(from, env_);
      return {};
    }
    if (stray(path, name)) {
      (void)env_.files().remove_file(from);
      return {};
    }
    // No deletion first: the rename replaces a file in one step, so a move
    // that fails never costs the file already at `to`. Across volumes no
    // rename can work, so the copy follows at once.
    const auto renamed = rename_with_retry_quietly(from, to, env_);
    if (renamed) return {};
    if (!renamed.error().cross_device()) log_rename_failure(from, to, renamed.error(), env_);
    if (!copy_file_atomically(env_.files(), from, to)) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
    (void)env_.files().remove_file(from);
    return {};
  }

  // A temporary file that an interrupted write left in the payload and no
  // entry planned: dropped, never installed.
  bool stray(const std::string& path, const std::string& name) const {
    return !planned_.contains(path) && is_temporary_name(name);
  }

  // The directory `from` renamed to `to` when nothing stands there yet,
  // with its strays dropped first; every folder it holds is flushed with
  // the filled ones, as folders filled file by file would be. False when
  // it has to move entry by entry: the destination holds the name, or no
  // rename works (another volume). The metadata folder always moves entry
  // by entry, so that its manifest comes last.
  std::expected<bool, InstallationError> move_whole(const std::string& from, const std::string& to,
                                                    const std::string& path) {
    if (path == kMetadataDirectory) return false;
    if (auto there = env_.files().lstat(to); there || !there.error().not_found()) return false;
    // Each folder by what follows `from` in its path ("" for `from` itself,
    // "/name" for one in it), which also follows `to` once moved and `path`
    // in the payload; looked into in turn while the ones found are added.
    std::vector<std::string> folders{""};
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const std::string below = folders[i];  // a copy: the list grows
      if (auto kept = drop_strays(from + below, path + below, below, folders); !kept) {
        return std::unexpected(kept.error());
      }
    }
    if (!env_.files().rename_no_replace(from, to)) return false;
    for (const std::string& below : folders) filled_.push_back(to + below);
    return true;
  }

  // The strays in `folder` (`path` in the payload) removed; the folders in
  // it added to `folders`, each as `below` and its name.
  std::expected<void, InstallationError> drop_strays(const std::string& folder, const std::string& path,
                                                     const std::string& below, std::vector<std::string>& folders) {
    auto names = env_.files().list_directory(folder);
    if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
    for (const std::string& name : *names) {
      const std::string inside = platform::join_path(path, name);
      if (planned_.contains(inside)) continue;  // a file to install, no need to look
      const std::string entry = platform::join_path(folder, name);
      const auto info = env_.files().lstat(entry);
      if (!info) return std::unexpected(InstallationError::FilesystemUnavailable);
      if (info->kind == FileKind::Directory) {
        folders.push_back(below + "/" + name);
      } else if (stray(inside, name)) {
        (void)env_.files().remove_file(entry);
      }
    }
    return {};
  }

  platform::Env& env_;
  const std::unordered_set<std::string_view>& planned_;
  std::vector<std::string> filled_;
};

}  // namespace

InstalledManifest expected_installed_manifest(const InstallationLayout& layout, const ReleaseIdentity& identity) {
  InstalledManifest manifest{identity, 1, layout.sessionId, {}};
  manifest.files.reserve(layout.entries.size());
  for (const PlanEntry& e : layout.entries) {
    manifest.files.push_back(FileRecord{e.path, e.storageObjectId, e.sha256, e.sizeBytes});
  }
  return manifest;
}

std::expected<void, InstallationError> verify_installed_manifest(const InstallationRoot& root,
                                                                 const InstallationLayout& layout,
                                                                 const ReleaseIdentity& identity,
                                                                 platform::Env& env) {
  const std::string path = root.installed_manifest();
  if (!env.files().stat(path)) return std::unexpected(InstallationError::JournalMismatch);
  const auto manifest = read_json_file_bounded(path, env);
  if (!manifest) return std::unexpected(manifest.error());
  if (!installed_manifests_equal(*manifest, expected_installed_manifest(layout, identity))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  return {};
}

void promote_part_file(const InstallationLayout& layout, const PlanEntry& entry, platform::Env& env) {
  const std::string target = entry_target(layout, entry);
  if (env.files().lstat(target)) return;
  // Only bytes that hash to the expected digest become a target; anything
  // else stays a part file for the download to resume or replace.
  const std::string part = entry_part(layout, entry);
  if (!platform::file_matches(env.files(), part, entry.sizeBytes, entry.sha256)) return;
  (void)env.files().rename_no_replace(part, target);
}

std::expected<void, InstallationError> prepare_installation_commit(const InstallationLayout& layout,
                                                                   const ReleaseIdentity& identity,
                                                                   const platform::VolumeInfo& volume,
                                                                   platform::Env& env) {
  auto log = [&](std::string_view message) { install_log(layout, message, env); };
  log("prepare_installation_commit: step 1 - validate identity");
  if (auto valid = validate_install_identity(identity); !valid) return valid;

  log("prepare_installation_commit: step 2 - verify journal");
  if (auto verified = verify_journal(layout, env); !verified) {
    log("verify_journal failed: " + std::string(debug_name(verified.error())));
    return verified;
  }

  log("prepare_installation_commit: step 3 - materialize duplicates");
  if (auto done = materialize_duplicate_paths(layout, volume, env); !done) return done;

  log("prepare_installation_commit: step 4 - validating payload files");
  if (auto valid = validate_payload_files(layout, env); !valid) return valid;

  log("prepare_installation_commit: step 5 - writing installed-manifest");
  if (auto written = write_payload_manifest(layout, identity, env); !written) return written;
  log("prepare_installation_commit: completed successfully");
  return {};
}

std::expected<CommitState, InstallationError> check_commit_recovery(const InstallationLayout& layout,
                                                                    const ReleaseIdentity& identity,
                                                                    platform::Env& env) {
  if (auto valid = validate_install_identity(identity); !valid) {
    return std::unexpected(valid.error());
  }
  const auto root = env.files().stat(layout.root.path());
  if (!root) {
    if (auto verified = verify_journal(layout, env); !verified) {
      return std::unexpected(verified.error());
    }
    return CommitState::NotCommitted;
  }
  if (root->kind != FileKind::Directory) return std::unexpected(InstallationError::RootInvalid);
  if (verify_installed_manifest(layout.root, layout, identity, env)) {
    return CommitState::AlreadyCommitted;
  }
  if (!env.files().stat(layout.stagingRoot)) return CommitState::NotCommitted;
  if (auto verified = verify_journal(layout, env); !verified) {
    return std::unexpected(verified.error());
  }
  return CommitState::NotCommitted;
}

std::expected<CommitState, InstallationError> commit_prepared_installation(const InstallationLayout& layout,
                                                                           const ReleaseIdentity& identity,
                                                                           platform::Env& env) {
  auto log = [&](std::string_view message) { install_log(layout, message, env); };
  log("commit_prepared_installation: checking recovery");
  const auto state = check_commit_recovery(layout, identity, env);
  if (!state) return state;
  if (*state == CommitState::AlreadyCommitted) return state;

  if (auto verified = verify_journal(layout, env); !verified) {
    return std::unexpected(verified.error());
  }
  log("commit_prepared_installation: verifying installed manifest in payload");
  const InstallationRoot payload(payload_root(layout));
  if (auto verified = verify_installed_manifest(payload, layout, identity, env); !verified) {
    return std::unexpected(verified.error());
  }

  log("commit_prepared_installation: ensuring final_root directory exists");
  const std::string& final_root = layout.root.path();
  if (!env.files().stat(final_root) &&
      !platform::create_dir_all(env.files(), final_root, platform::Durability::Lazy)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  const auto root = env.files().stat(final_root);
  if (!root || root->kind != FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }

  log("commit_prepared_installation: moving payload into destination");
  // The layout's own paths, not copies of them.
  std::unordered_set<std::string_view> planned;
  planned.reserve(layout.entries.size() + 1);
  for (const PlanEntry& e : layout.entries) planned.insert(e.path);
  planned.insert(kManifestRelative);
  if (auto moved = TreeMover(env, planned).move(payload.path(), final_root, ""); !moved) {
    return std::unexpected(moved.error());
  }
  remove_dir_with_retry(payload.path(), env);
  log("commit_prepared_installation: completed successfully");
  return CommitState::Committed;
}

std::expected<void, InstallationError> remove_install_staging(const InstallationRoot& root,
                                                              const SessionId& sessionId,
                                                              const ReleaseId& releaseId,
                                                              const Sha256Digest& manifestSha256,
                                                              platform::Env& env) {
  const auto manifest = read_installed_manifest(root, env);
  if (!manifest) return std::unexpected(manifest.error());
  if (manifest->sessionId != sessionId || manifest->releaseId != releaseId ||
      manifest->manifestSha256 != manifestSha256) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  const auto layout = build_installation_layout(root, sessionId, manifest->files);
  if (!layout) return std::unexpected(layout.error());
  // The document was read and checked just above: comparing it with the one
  // this layout would write needs no second read (it adds the schema version).
  if (!installed_manifests_equal(*manifest, expected_installed_manifest(*layout, *manifest))) {
    return std::unexpected(InstallationError::JournalMismatch);
  }

  if (!env.files().stat(layout->stagingRoot)) return {};
  const auto names = env.files().list_directory(layout->stagingRoot);
  if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
  for (const std::string& name : *names) {
    if (!env.files().lstat(platform::join_path(layout->stagingRoot, name))) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  const auto unavailable = std::unexpected(InstallationError::FilesystemUnavailable);
  if (names->empty()) {
    if (!env.files().remove_directory(layout->stagingRoot)) return unavailable;
    return {};
  }
  if (names->size() != 1 || (*names)[0] != kJournalName) {
    return std::unexpected(InstallationError::JournalMismatch);
  }
  if (auto verified = verify_journal(*layout, env); !verified) return verified;
  if (!env.files().remove_file(install_journal_path(*layout))) return unavailable;
  if (!env.files().remove_directory(layout->stagingRoot)) return unavailable;
  return {};
}

}  // namespace kestrune::installation
