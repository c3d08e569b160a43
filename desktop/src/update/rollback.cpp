#include "update/rollback.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/file_checks.h"
#include "update/path_key.h"
#include "update/session_files.h"
#include "update/session_trees.h"
#include "update/tree_moves.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

using platform::FileKind;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kUnsafe = UpdateError::Kind::RollbackUnsafe;

// A regular file's bytes copied to the new file `to` and flushed; its
// read-only attribute goes with it.
std::expected<void, UpdateError> copy_file_content(const std::string& from, const std::string& to, bool read_only,
                                                   platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto source = fs.open_readable(from, /*follow_links=*/false);
  if (!source) return std::unexpected(kUnavailable);
  auto target = fs.open_writable(to, platform::WriteMode::CreateNew);
  if (!target || !(*source)->copy_to(**target) || !(*target)->sync() || !(*target)->close()) {
    return std::unexpected(kUnavailable);
  }
  if (read_only && !fs.set_read_only(to, true)) return std::unexpected(kUnavailable);
  return {};
}

// Makes the new path `to` what `from` is, links not followed: a file's
// copy, a link holding the same text, or a folder with copies of everything
// in it. The folders made are flushed.
std::expected<void, UpdateError> copy_entry(const std::string& from, const std::string& to, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  struct Item {
    std::string from;
    std::string to;
  };
  std::vector<Item> stack{{from, to}};
  std::vector<std::string> folders;
  while (!stack.empty()) {
    const Item item = std::move(stack.back());
    stack.pop_back();
    auto info = fs.lstat(item.from);
    if (!info) return std::unexpected(kUnavailable);
    switch (info->kind) {
      case FileKind::Regular:
        if (auto copied = copy_file_content(item.from, item.to, info->read_only, env); !copied) return copied;
        break;
      case FileKind::Symlink: {
        auto text = fs.read_link(item.from);
        if (!text || !fs.create_symlink(*text, item.to)) return std::unexpected(kUnavailable);
        break;
      }
      case FileKind::Directory: {
        auto names = fs.list_directory(item.from);
        if (!names || !fs.create_directory(item.to)) return std::unexpected(kUnavailable);
        folders.push_back(item.to);
        for (const auto& name : *names) {
          stack.push_back({platform::join_path(item.from, name), platform::join_path(item.to, name)});
        }
        break;
      }
      case FileKind::Other:
        return std::unexpected(kUnavailable);  // a device or a FIFO cannot be copied
    }
  }
  for (const auto& folder : folders) {
    if (!fs.sync_directory(folder)) return std::unexpected(kUnavailable);
  }
  return {};
}

// The folders of a tree that holds folders only (the folders an apply made
// for the files a rollback has taken away), outermost first; none when
// anything else is in it. Removing them loses nothing.
std::expected<std::optional<std::vector<std::string>>, UpdateError> empty_folders(const std::string& path,
                                                                                 platform::Env& env) {
  std::vector<std::string> folders;
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto info = env.files().lstat(folder);
    if (!info) return std::unexpected(kUnavailable);
    if (info->kind != FileKind::Directory) return std::nullopt;
    auto names = env.files().list_directory(folder);
    if (!names) return std::unexpected(kUnavailable);
    for (const auto& name : *names) stack.push_back(platform::join_path(folder, name));
    folders.push_back(std::move(folder));
  }
  return folders;
}

class Rollback : SessionTrees {
 public:
  Rollback(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
      : SessionTrees(plan, targets, env),
        restore_temporary_(installation::metadata_path(root_, kRestoreTemporaryName)) {}

  std::expected<void, UpdateError> run() {
    auto blockers = blocker_backups();
    if (!blockers) return std::unexpected(blockers.error());
    if (auto checked = preflight(*blockers); !checked) return checked;
    if (auto marked = write_marker(marker_path(plan_, Marker::RollingBack), plan_.planSha256, env_); !marked) {
      return marked;
    }
    if (auto placed = restore_placed(); !placed) return placed;
    if (auto deleted = restore_kept(plan_.deletedPaths); !deleted) return deleted;
    if (auto blocking = restore_kept(*blockers); !blocking) return blocking;
    auto previous = read_previous_manifest(root_, plan_.sessionId, env_);
    if (!previous) return std::unexpected(previous.error());
    if (auto restored = restore_manifest(); !restored) return restored;
    auto live = read_manifest_file(installation::installed_manifest_path(root_), env_);
    if (!live || !installation::installed_manifests_equal(*live, *previous)) return std::unexpected(kUnsafe);
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    return write_marker(marker_path(plan_, Marker::RolledBack), plan_.planSha256, env_);
  }

 private:
  // The backup copied back to the live path (found free) under the name it
  // had when the apply moved it: assembled under the session's temporary
  // name in the metadata folder, then renamed into place, so the path holds
  // the whole entry or nothing.
  std::expected<void, UpdateError> restore(const std::string& backup, const std::string& live_path) {
    platform::FileSystem& fs = env_.files();
    const std::string live = platform::sibling_path(live_path, backup);
    if (!platform::remove_tree(fs, restore_temporary_)) return std::unexpected(kUnavailable);
    if (auto copied = copy_entry(backup, restore_temporary_, env_); !copied) return copied;
    if (!moves_.make_parents(root_, live) || !moves_.move(restore_temporary_, live)) {
      return std::unexpected(kUnavailable);
    }
    return {};
  }

  // Entries the apply set aside because they stood where a placed path
  // needed a folder: a backup that is not a folder at a placed path's
  // folder, other than a deleted path (restored as one).
  std::expected<std::vector<std::string>, UpdateError> blocker_backups() {
    std::unordered_set<std::string> seen;
    for (const auto& p : plan_.deletedPaths) seen.insert(path_key(p));
    std::vector<std::string> out;
    for (const auto& p : plan_.placedPaths) {
      for (const std::string_view cut : installation::manifest_path_folders(p)) {
        const std::string folder(cut);
        if (!seen.insert(path_key(folder)).second) continue;
        auto backup = locate(backups_, folder, kMismatch);
        if (!backup) return std::unexpected(backup.error());
        if (!backup->present) continue;
        auto info = env_.files().lstat(backup->path);
        if (!info) return std::unexpected(kUnavailable);
        if (info->kind != FileKind::Directory) out.push_back(folder);
      }
    }
    return out;
  }

  // Read only, before anything is touched: nothing below the root is
  // reached through a link, neither a live path nor its backup, and no
  // backup must come back where something of the user's now stands in the
  // way of its folder.
  std::expected<void, UpdateError> preflight(const std::vector<std::string>& blockers) {
    WayCheck way = WayCheck::links_only(root_, env_);
    for (const auto* paths : {&plan_.placedPaths, &plan_.deletedPaths, &blockers}) {
      for (const auto& p : *paths) {
        auto found = locate_live_and_backup(moves_, way, backups_, p, kUnsafe, kMismatch);
        if (!found) return std::unexpected(found.error());
        if (found->backup.present && found->live_blocked) return std::unexpected(kUnsafe);
      }
    }
    for (const auto& document : {installation::installed_manifest_path(root_), restore_temporary_,
                                 platform::join_path(backups_, kPreviousManifestName)}) {
      if (auto clear = way.clear_to(document, kUnavailable); !clear) return clear;
    }
    return {};
  }

  // A folder holding nothing but folders where the backup of a file or a
  // link must come back goes.
  std::expected<bool, UpdateError> clear_empty_folder(const std::string& live, const std::string& backup) {
    auto backup_info = env_.files().lstat(backup);
    if (!backup_info) return std::unexpected(kUnavailable);
    if (backup_info->kind == FileKind::Directory) return false;
    auto folders = empty_folders(live, env_);
    if (!folders) return std::unexpected(folders.error());
    if (!*folders) return false;
    for (auto it = (*folders)->rbegin(); it != (*folders)->rend(); ++it) {
      if (!moves_.remove_directory(*it)) return std::unexpected(kUnavailable);
    }
    return true;
  }

  std::expected<void, UpdateError> restore_placed() {
    for (const auto& p : plan_.placedPaths) {
      const FileRecord* target = target_of(p);
      if (target == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
      const FileRecord& e = *target;
      auto live = locate(root_, p, kUnsafe);
      if (!live) return std::unexpected(live.error());
      auto backup = locate(backups_, p, kMismatch);
      if (!backup) return std::unexpected(backup.error());
      if (live->present) {
        // The file the apply put there goes; each file is read once: what
        // holds the target content is the apply's, whatever the backup is.
        auto placed = regular_file_matches(live->path, e.sha256, e.sizeBytes, env_);
        if (!placed) return std::unexpected(placed.error());
        if (*placed) {
          if (!moves_.remove_file(live->path)) return std::unexpected(kUnavailable);
        } else {
          if (backup->present) {
            auto same = entries_identical(live->path, backup->path, env_);
            if (!same) return std::unexpected(same.error());
            if (*same) continue;  // restored by an earlier call
          }
          auto cleared = backup->present ? clear_empty_folder(live->path, backup->path) : false;
          if (!cleared) return std::unexpected(cleared.error());
          if (!*cleared) return std::unexpected(kUnsafe);
        }
      }
      if (backup->present) {
        if (auto restored = restore(backup->path, live->path); !restored) return restored;
      }
    }
    return {};
  }

  // Paths whose backup comes back as it was: the deleted paths, and the
  // entries set aside from a placed path's way.
  std::expected<void, UpdateError> restore_kept(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      auto live = locate(root_, p, kUnsafe);
      if (!live) return std::unexpected(live.error());
      auto backup = locate(backups_, p, kMismatch);
      if (!backup) return std::unexpected(backup.error());
      if (!backup->present) continue;
      if (live->present) {
        auto same = entries_identical(live->path, backup->path, env_);
        if (!same) return std::unexpected(same.error());
        if (*same) continue;
        auto cleared = clear_empty_folder(live->path, backup->path);
        if (!cleared) return std::unexpected(cleared.error());
        if (!*cleared) return std::unexpected(kUnsafe);
      }
      if (auto restored = restore(backup->path, live->path); !restored) return restored;
    }
    return {};
  }

  // The previous manifest's bytes replace the live manifest in one rename:
  // the installation holds one whole manifest at every moment.
  std::expected<void, UpdateError> restore_manifest() {
    platform::FileSystem& fs = env_.files();
    const std::string live = installation::installed_manifest_path(root_);
    const std::string previous = platform::join_path(backups_, kPreviousManifestName);
    auto same = files_identical(live, previous, env_);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
    const std::string temporary = installation::metadata_path(root_, kRollbackTemporaryManifestName);
    if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
      return std::unexpected(kUnavailable);
    }
    if (auto copied = copy_file_content(previous, temporary, false, env_); !copied) return copied;
    if (!moves_.replace(temporary, live)) return std::unexpected(kUnavailable);
    return {};
  }

  std::string restore_temporary_;
};

// The live manifest equals the previous one: the installation is back.
std::expected<bool, UpdateError> previous_manifest_live(const UpdatePlan& plan, platform::Env& env) {
  const std::string root = trimmed_root(plan.installationRoot);
  auto live = read_manifest_file(installation::installed_manifest_path(root), env);
  if (!live) return std::unexpected(kMismatch);
  auto previous = read_previous_manifest(root, plan.sessionId, env);
  if (!previous) return std::unexpected(previous.error());
  return installation::installed_manifests_equal(*live, *previous);
}

}  // namespace

std::expected<void, UpdateError> rollback_update(const UpdatePlan& plan, std::span<const FileRecord> targetFiles,
                                                 const ReleaseIdentity& identity, platform::Env& env) {
  if (auto journal = verify_update_journal(plan, env); !journal) return journal;
  auto target = expected_target_manifest(plan, targetFiles, identity);
  if (!target) return std::unexpected(target.error());

  auto rolled_back = marker_present(plan, Marker::RolledBack, env);
  if (!rolled_back) return std::unexpected(rolled_back.error());
  if (*rolled_back) {
    auto back = previous_manifest_live(plan, env);
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(kUnsafe);
    return {};
  }
  if (auto applied = check_marker(marker_path(plan, Marker::Applied), plan.planSha256, env); !applied) {
    return applied;
  }
  if (auto carries = manifest_at_equals(trimmed_root(plan.installationRoot), *target, env); !carries) {
    // A rollback that stopped after it restored the installed manifest
    // has restored every file before it: it goes on to its end.
    auto started = marker_present(plan, Marker::RollingBack, env);
    if (!started || !*started) return carries;
    auto back = previous_manifest_live(plan, env);
    if (!back || !*back) return carries;
  }
  return Rollback(plan, targetFiles, env).run();
}

}  // namespace kestrune::update
