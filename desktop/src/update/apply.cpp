#include "update/apply.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sha256.h"
#include "common/sha256_digest.h"
#include "installation/durable_file.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
#include "update/path_key.h"
#include "update/session_files.h"
#include "update/session_trees.h"
#include "update/tree_moves.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

using platform::FileInfo;
using platform::FileKind;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kContentInvalid = UpdateError::Kind::BaseContentInvalid;

// The file a check read, as it stood: the same inode with the same size and
// last change later is the same content, and need not be read again.
struct Checked {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  static Checked of(const FileInfo& info) { return {info.device, info.inode, info.size, info.modified_ns}; }
  bool same(const FileInfo& info) const {
    return info.kind == FileKind::Regular && info.device == device && info.inode == inode && info.size == size &&
           info.modified_ns == modified_ns;
  }
};

class Apply : SessionTrees {
 public:
  Apply(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
      : SessionTrees(plan, targets, env), prepared_(platform::join_path(plan.stagingDir, kPreparedDirName)) {}

  std::expected<void, UpdateError> run(const installation::InstalledManifest& target) {
    auto moved_aside = marker_present(plan_, Marker::MovedAside, env_);
    if (!moved_aside) return std::unexpected(moved_aside.error());
    if (auto checked = preflight(*moved_aside); !checked) return checked;

    if (!platform::create_dir_all(env_.files(), backups_, platform::Durability::Durable)) {
      return std::unexpected(kUnavailable);
    }
    if (auto marked = write_marker(plan_.marker(Marker::Applying), plan_.planSha256, env_); !marked) {
      return marked;
    }
    if (!*moved_aside) {
      if (auto moved = move_aside(); !moved) return moved;
      if (auto kept = keep_previous_manifest(); !kept) return kept;
      if (!moves_.flush()) return std::unexpected(kUnavailable);
      if (auto marked = write_marker(plan_.marker(Marker::MovedAside), plan_.planSha256, env_); !marked) {
        return marked;
      }
    }
    if (auto placed = put_in_place(); !placed) return placed;
    if (auto deleted = deleted_paths_gone(); !deleted) return deleted;
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    if (auto swapped = swap_installed_manifest(plan_.root, target, env_); !swapped) return swapped;
    return write_marker(plan_.marker(Marker::Applied), plan_.planSha256, env_);
  }

 private:
  // Read only: everything the moves and renames below need is in place, so
  // that nothing fails once the first live file has moved. The contents
  // checked here are remembered and not read again when they are placed.
  std::expected<void, UpdateError> preflight(bool moved_aside) {
    auto checked_way = WayCheck::on_root_volume(root_, env_);
    if (!checked_way) return std::unexpected(checked_way.error());
    WayCheck& way = *checked_way;

    // Paths the apply moves aside itself: a file of theirs in the way of a
    // placed path's folder is gone by the time the folder is made.
    std::unordered_set<std::string> moved_keys;
    if (!moved_aside) {
      for (const auto& p : plan_.placedPaths) moved_keys.insert(path_key(p));
      for (const auto& p : plan_.deletedPaths) moved_keys.insert(path_key(p));
    }
    auto in_the_way = [&](const std::optional<std::string>& entry) {
      if (!entry) return false;
      return !moved_keys.contains(path_key(way.relative(*entry)));
    };

    struct ToHash {
      std::string path;
      const FileRecord* entry;
      FileInfo info;
    };
    std::vector<ToHash> to_hash;

    for (const auto& p : plan_.placedPaths) {
      const FileRecord* e = target_of(p);
      if (e == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
      auto found = locate_live_and_backup(moves_, way, backups_, p, kContentInvalid, kMismatch);
      if (!found) return std::unexpected(found.error());
      const LocatedPath& live = found->live;
      auto prepared = locate(prepared_, p, kMismatch);
      if (!prepared) return std::unexpected(prepared.error());

      if (in_the_way(found->live_blocked)) {
        // Once anything is placed, nothing more is set aside.
        if (moved_aside) return std::unexpected(kUnavailable);
        if (auto noted = note_blocker(way, blocker_at(way, p, *found->live_blocked)); !noted) return noted;
      }
      const bool to_move = !moved_aside && live.present && !found->backup.present;
      if (to_move && found->backup_blocked) return std::unexpected(kUnavailable);
      if (to_move) {
        if (auto movable = may_set_aside(way, live.path, found->backup.path); !movable) return movable;
      }
      auto prepared_way = way.folders_to(prepared->path);
      if (!prepared_way) return std::unexpected(prepared_way.error());

      // What step by step would be read: before anything is placed, every
      // prepared file; afterwards a file at the live path is the apply's.
      const bool placed = moved_aside && live.present;
      const std::string& source = placed ? live.path : prepared->path;
      if (!(placed || (prepared->present && !*prepared_way))) return std::unexpected(kMismatch);
      if (!placed) {
        // The prepared file leaves its folder for the live path's.
        if (auto taken = folders_.may_change_holder(prepared->path, kUnavailable); !taken) return taken;
        if (auto put = folders_.may_change_holder(live.path, kUnavailable); !put) return put;
      }
      auto info = way.on_volume(source);
      if (!info) return std::unexpected(info.error());
      if (info->kind != FileKind::Regular) return std::unexpected(kMismatch);
      to_hash.push_back({source, e, *info});
    }
    for (const auto& p : plan_.deletedPaths) {
      auto found = locate_live_and_backup(moves_, way, backups_, p, kContentInvalid, kMismatch);
      if (!found) return std::unexpected(found.error());
      if (!moved_aside && found->live.present && !found->backup.present) {
        if (found->backup_blocked) return std::unexpected(kUnavailable);
        if (auto movable = may_set_aside(way, found->live.path, found->backup.path); !movable) return movable;
      }
    }
    const std::string manifest = plan_.root.installed_manifest();
    if (auto manifest_way = way.folders_to(manifest); !manifest_way) {
      return std::unexpected(manifest_way.error());
    } else if (*manifest_way) {
      return std::unexpected(kUnavailable);
    }
    auto manifest_present = entry_present(manifest, env_);
    if (!manifest_present) return std::unexpected(manifest_present.error());
    if (*manifest_present) {
      if (auto info = way.on_volume(manifest); !info) return std::unexpected(info.error());
    }
    // The manifest is kept in the backups and written anew beside where it
    // stands; the markers go into the session's staging folder.
    for (const std::string& written :
         {manifest, platform::join_path(backups_, kPreviousManifestName), plan_.marker(Marker::Applying)}) {
      if (auto changed = folders_.may_change_holder(written, kUnavailable); !changed) return changed;
    }

    std::mutex mutex;
    const auto failure = first_failure(to_hash.size(), [&](std::size_t i) -> std::optional<UpdateError> {
      const ToHash& item = to_hash[i];
      auto matches = file_matches_entry(item.path, item.entry->sha256, item.entry->sizeBytes, env_);
      if (!matches) return matches.error();
      if (!*matches) return kMismatch;
      std::lock_guard lock(mutex);
      checked_.insert_or_assign(item.path, Checked::of(item.info));
      return std::nullopt;
    });
    if (failure) return std::unexpected(failure->second);
    return {};
  }

  // An entry in the way of a placed path's folder goes into the backups
  // like a collision at a placed path: where it is kept must be free.
  std::expected<void, UpdateError> note_blocker(WayCheck& way, Blocker blocker) {
    if (!blocker_keys_.insert(path_key(blocker.manifestPath)).second) return {};
    auto backup = locate(backups_, blocker.manifestPath, kMismatch);
    if (!backup) return std::unexpected(backup.error());
    auto backup_way = way.folders_to(backup->path);
    if (!backup_way) return std::unexpected(backup_way.error());
    if (backup->present || *backup_way) return std::unexpected(kUnavailable);
    if (auto movable = may_set_aside(way, blocker.path, backup->path); !movable) return movable;
    blockers_.push_back(std::move(blocker));
    return {};
  }

  // The entry at `live` can be renamed to `backup`: it lies on the root's
  // volume, and this user may move it there.
  std::expected<void, UpdateError> may_set_aside(WayCheck& way, const std::string& live,
                                                 const std::string& backup) {
    auto info = way.on_volume(live);
    if (!info) return std::unexpected(info.error());
    return folders_.may_move(live, info->kind == FileKind::Directory, backup, kUnavailable);
  }

  // What stands at `live` goes into the backups, a folder whole, under the
  // manifest path's folders and its own name, so that a rollback gives it
  // back spelt as it was. A path whose backup exists was moved by an
  // earlier call.
  std::expected<void, UpdateError> set_aside(std::string_view manifest_path, const std::string& live) {
    auto backup = locate(backups_, manifest_path, kMismatch);
    if (!backup) return std::unexpected(backup.error());
    if (backup->present) return {};
    const std::string kept = platform::sibling_path(backup->path, live);
    if (!moves_.make_parents(backups_, kept) || !moves_.move(live, kept)) return std::unexpected(kUnavailable);
    return {};
  }

  // Each placed path, then each deleted path, then each entry in the way of
  // a placed path's folder.
  std::expected<void, UpdateError> move_aside() {
    for (const auto* paths : {&plan_.placedPaths, &plan_.deletedPaths}) {
      for (const auto& p : *paths) {
        auto live = locate(root_, p, kContentInvalid);
        if (!live) return std::unexpected(live.error());
        if (!live->present) continue;
        if (auto kept = set_aside(p, live->path); !kept) return kept;
      }
    }
    for (const Blocker& b : blockers_) {
      auto present = entry_present(b.path, env_);
      if (!present) return std::unexpected(present.error());
      if (!*present) continue;
      if (auto kept = set_aside(b.manifestPath, b.path); !kept) return kept;
    }
    return {};
  }

  std::expected<void, UpdateError> keep_previous_manifest() {
    const std::string previous = platform::join_path(backups_, kPreviousManifestName);
    auto kept = entry_present(previous, env_);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return {};
    const std::string live = plan_.root.installed_manifest();
    auto present = entry_present(live, env_);
    if (!present) return std::unexpected(present.error());
    if (!*present) return {};
    if (!moves_.move(live, previous)) return std::unexpected(kUnavailable);
    return {};
  }

  // Whether the file at `path` holds the entry's content: trusted without a
  // read when it is the very file the preflight read.
  std::expected<bool, UpdateError> holds(const std::string& path, const FileRecord& e) {
    auto info = env_.files().lstat(path);
    if (!info) return std::unexpected(kUnavailable);
    if (const auto it = checked_.find(path); it != checked_.end() && it->second.same(*info)) return true;
    return regular_file_matches(path, e.sha256, e.sizeBytes, env_);
  }

  std::expected<void, UpdateError> put_in_place() {
    for (const auto& p : plan_.placedPaths) {
      const FileRecord* e = target_of(p);
      if (e == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
      auto live = locate(root_, p, kContentInvalid);
      if (!live) return std::unexpected(live.error());
      if (live->present) {
        auto matches = holds(live->path, *e);
        if (!matches) return std::unexpected(matches.error());
        if (!*matches) return std::unexpected(kMismatch);
        continue;
      }
      auto prepared = locate(prepared_, p, kMismatch);
      if (!prepared) return std::unexpected(prepared.error());
      if (!prepared->present) return std::unexpected(kMismatch);
      auto matches = holds(prepared->path, *e);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) return std::unexpected(kMismatch);
      if (!moves_.make_parents(root_, live->path) || !moves_.move(prepared->path, live->path)) {
        return std::unexpected(kUnavailable);
      }
    }
    return {};
  }

  // Nothing stands at a deleted path any more, but the folder that a file
  // becoming a folder needs (x deleted, x/y placed).
  std::expected<void, UpdateError> deleted_paths_gone() {
    std::unordered_set<std::string> placed_folders;
    for (const auto& p : plan_.placedPaths) {
      const std::string key = path_key(p);
      for (const std::string_view folder : installation::manifest_path_folders(key)) placed_folders.emplace(folder);
    }
    for (const auto& p : plan_.deletedPaths) {
      auto live = locate(root_, p, kContentInvalid);
      if (!live) return std::unexpected(live.error());
      if (!live->present) continue;
      auto info = env_.files().lstat(live->path);
      if (!info) return std::unexpected(kUnavailable);
      if (info->kind != FileKind::Directory || !placed_folders.contains(path_key(p))) {
        return std::unexpected(kMismatch);
      }
    }
    return {};
  }

  std::string prepared_;
  FolderPermissions folders_{env_};
  std::unordered_map<std::string, Checked> checked_;
  std::vector<Blocker> blockers_;
  std::unordered_set<std::string> blocker_keys_;
};

}  // namespace

std::string update_temporary_manifest_path(const installation::InstallationRoot& root) {
  return root.metadata(kUpdateTemporaryManifestName);
}

std::expected<void, UpdateError> manifest_at_equals(const installation::InstallationRoot& root,
                                                    const installation::InstalledManifest& expected,
                                                    platform::Env& env) {
  // The live manifest is most often the very text this program writes for
  // `expected` (an apply wrote it): a file of those bytes needs no reading
  // as a document, which costs several times more than writing the text
  // and hashing the file in pieces. Any other file is read and compared
  // field by field.
  if (auto ours = installation::serialize_installed_manifest(expected)) {
    const Sha256Digest digest(Sha256::digest(*ours));
    if (platform::file_matches(env.files(), root.installed_manifest(), ours->size(), digest)) return {};
  }
  auto live = read_manifest_file(root.installed_manifest(), env);
  if (!live) return std::unexpected(kMismatch);
  if (!installation::installed_manifests_equal(*live, expected)) return std::unexpected(kMismatch);
  return {};
}

std::expected<void, UpdateError> swap_installed_manifest(const installation::InstallationRoot& root,
                                                         const installation::InstalledManifest& target,
                                                         platform::Env& env) {
  platform::FileSystem& fs = env.files();
  const std::string live = root.installed_manifest();
  auto present = entry_present(live, env);
  if (!present) return std::unexpected(kMismatch);
  if (*present) return manifest_at_equals(root, target, env);

  const auto text = installation::serialize_installed_manifest(target);
  if (!text) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  const std::string temporary = update_temporary_manifest_path(root);
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
    return std::unexpected(kUnavailable);
  }
  bool created = false;
  if (!installation::write_new_file(fs, temporary, *text, created) || !fs.rename_no_replace(temporary, live) ||
      !fs.sync_directory(platform::containing_directory(live))) {
    return std::unexpected(kUnavailable);
  }
  return {};
}

std::expected<void, UpdateError> apply_update(const UpdatePlan& plan, std::span<const FileRecord> targetFiles,
                                              const ReleaseIdentity& identity, platform::Env& env) {
  if (auto journal = verify_update_journal(plan, env); !journal) return journal;
  if (auto ready = check_marker(plan.marker(Marker::PayloadReady), plan.planSha256, env); !ready) {
    return ready;
  }
  if (auto fresh = check_not_rolled_back(plan, env); !fresh) return fresh;
  auto target = expected_target_manifest(plan, targetFiles, identity);
  if (!target) return std::unexpected(target.error());

  auto applied = marker_present(plan, Marker::Applied, env);
  if (!applied) return std::unexpected(applied.error());
  if (*applied) return manifest_at_equals(plan.root, *target, env);
  return Apply(plan, targetFiles, env).run(*target);
}

}  // namespace kestrune::update
