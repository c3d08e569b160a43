#include <optional>
#include <unordered_set>
#include <vector>

#include "common/sha256.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"
#include "update/file_checks.h"
#include "update/path_key.h"
#include "update/rollback.h"
#include "update/rollback_list.h"
#include "update/session_files.h"
#include "update/session_trees.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

using platform::FileInfo;
using platform::FileKind;
namespace step = rollback_steps;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kUnsafe = UpdateError::Kind::RollbackUnsafe;

// The folders of a tree that holds nothing but folders (the folders an
// apply made for the files a rollback takes away), outermost first; none
// when anything else is in it. Entries in `gone` count as taken away
// already. Removing them loses nothing.
platform::IoResult<std::optional<std::vector<std::string>>> empty_tree_folders(
    const std::string& path, platform::Env& env, const std::unordered_set<std::string>& gone) {
  std::vector<std::string> folders;
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (gone.contains(folder)) continue;
    auto info = env.files().lstat(folder);
    if (!info) return std::unexpected(std::move(info.error()));
    if (info->kind != FileKind::Directory) return std::nullopt;
    auto names = env.files().list_directory(folder);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) stack.push_back(platform::join_path(folder, name));
    folders.push_back(std::move(folder));
  }
  return folders;
}

class RollbackJudge : SessionTrees {
 public:
  RollbackJudge(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
      : SessionTrees(plan, targets, env),
        restore_temporary_(plan.root.metadata(kRestoreTemporaryName)),
        placed_folders_(placed_folder_keys()) {}

  std::expected<RollbackList, UpdateError> judge() {
    auto checked_way = WayCheck::on_root_volume(root_, env_, {backups_, plan_.stagingDir});
    if (!checked_way) return std::unexpected(checked_way.error());
    WayCheck& way = *checked_way;
    auto blockers = blocker_backups();
    if (!blockers) return std::unexpected(blockers.error());

    for (std::size_t i = 0; i < plan_.placedPaths.size(); ++i) {
      if (auto judged = judge_placed(way, i); !judged) return std::unexpected(judged.error());
    }
    const std::vector<std::string>& kept_paths = *blockers;
    for (const auto* paths : {&plan_.deletedPaths, &kept_paths}) {
      for (const auto& p : *paths) {
        auto found = locate_live_and_backup(moves_, way, backups_, p, kUnsafe, kMismatch);
        if (!found) return std::unexpected(found.error());
        if (auto judged = judge_restore(way, p, *found, /*placed=*/false, std::nullopt); !judged) {
          return std::unexpected(judged.error());
        }
      }
    }
    const std::string previous_manifest = platform::join_path(backups_, kPreviousManifestName);
    for (const auto& document : {plan_.root.installed_manifest(), restore_temporary_, previous_manifest}) {
      if (auto clear = way.clear_to(document, kUnavailable); !clear) return std::unexpected(clear.error());
    }
    const std::string aside_folder = platform::join_path(plan_.stagingDir, kPlacedAsideDirName);
    const std::string notes_folder = platform::join_path(plan_.stagingDir, kMovedBackNotesDirName);
    for (const auto* folder : {&aside_folder, &notes_folder}) {
      if (auto on_the_way = way.folders_down_to(*folder); !on_the_way) {
        return std::unexpected(on_the_way.error());
      } else if (*on_the_way) {
        return std::unexpected(kMismatch);
      }
    }
    // Copies are made in the metadata folder, where the manifest comes
    // back; the markers, the files set aside and the notes go into the
    // session's staging folder.
    for (const std::string& written :
         {restore_temporary_, plan_.marker(Marker::RollingBack), platform::join_path(aside_folder, "x"),
          platform::join_path(notes_folder, "x")}) {
      if (auto changed = folders_.may_change_holder(written, kUnavailable); !changed) {
        return std::unexpected(changed.error());
      }
    }
    return list();
  }

 private:
  // The judged list: every file set aside, read once, then every backup
  // brought back in the order judged.
  RollbackList list() {
    RollbackList out;
    out.steps.reserve(set_asides_.size() + restores_.size() + 5);
    out.steps.emplace_back(step::Begin{});
    const std::size_t first_set_aside = out.steps.size();
    const std::size_t first_restore = first_set_aside + set_asides_.size() + 1;
    for (auto& s : set_asides_) {
      if (s.restore) *s.restore += first_restore;
      out.steps.emplace_back(std::move(s));
    }
    out.steps.emplace_back(step::ReadSetAside{});
    for (auto& r : restores_) {
      if (r.set_aside) *r.set_aside += first_set_aside;
      out.steps.emplace_back(std::move(r));
    }
    out.steps.emplace_back(step::ConfirmSetAsideUnchanged{});
    out.steps.emplace_back(step::RestoreManifest{});
    out.steps.emplace_back(step::End{});
    return out;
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

  // What stands at a located path, links not followed; none when nothing.
  std::expected<std::optional<FileInfo>, UpdateError> look(const LocatedPath& located) {
    if (!located.present) return std::nullopt;
    auto info = env_.files().lstat(located.path);
    if (info) return std::optional<FileInfo>(*info);
    if (info.error().not_found()) return std::nullopt;
    return std::unexpected(kUnavailable);
  }

  // A placed path: the file the apply put there is set aside (or found set
  // aside by a call before), and the path's backup comes back.
  std::expected<void, UpdateError> judge_placed(WayCheck& way, std::size_t i) {
    const std::string& p = plan_.placedPaths[i];
    const FileRecord* e = target_of(p);
    if (e == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
    auto found = locate_live_and_backup(moves_, way, backups_, p, kUnsafe, kMismatch);
    if (!found) return std::unexpected(found.error());
    // Something of the user's on the way (a file where a folder of the
    // path stands): nothing of the apply's lies below it.
    if (found->live_blocked) return judge_restore(way, p, *found, /*placed=*/true, std::nullopt);
    auto live = look(found->live);
    if (!live) return std::unexpected(live.error());
    auto backup = look(found->backup);
    if (!backup) return std::unexpected(backup.error());
    const std::string aside = set_aside_path(plan_, p);
    auto aside_present = entry_present(aside, env_);
    if (!aside_present) return std::unexpected(aside_present.error());
    auto noted = entry_present(moved_back_note(plan_, p), env_);
    if (!noted) return std::unexpected(noted.error());
    const auto set_aside = [&](bool now) {
      set_asides_.push_back(step::SetAside{i, e, found->live.path, aside, now, std::nullopt});
    };

    if (*noted && !*backup) {
      // Its backup came back by a rename in a call before: what stands
      // there is the user's own.
      if (*aside_present) set_aside(false);
      return {};
    }
    if (*aside_present) {
      // Set aside by a call before: read again, and the backup comes back
      // unless it is back already.
      set_aside(false);
      if (!*live) return judge_restore(way, p, *found, /*placed=*/true, set_asides_.size() - 1);
      if (!*backup) return {};  // something new of the user's: it stays
      return backup_back_in_place(*found);
    }
    if (*live) {
      if ((*live)->kind == FileKind::Regular && (*live)->size == e->sizeBytes) {
        // May be the apply's: set aside, then read.
        if (auto info = way.on_volume(found->live.path); !info) return std::unexpected(info.error());
        if (auto readable = env_.files().open_readable(found->live.path, /*follow_links=*/false); !readable) {
          return std::unexpected(kUnavailable);
        }
        if (auto movable = folders_.may_move(found->live.path, false, aside, kUnavailable); !movable)
          return movable;
        gone_.insert(found->live.path);
        set_aside(true);
        return judge_restore(way, p, *found, /*placed=*/true, set_asides_.size() - 1);
      }
      // Not the apply's: the backup back in place already, or the user's.
      if (!*backup) return std::unexpected(kUnsafe);
      return backup_back_in_place(*found);
    }
    return judge_restore(way, p, *found, /*placed=*/true, std::nullopt);
  }

  // What stands at the live path is its backup come back (nothing to do),
  // or else the user's, which refuses the rollback.
  std::expected<void, UpdateError> backup_back_in_place(const LiveAndBackup& found) {
    auto back = entries_identical(found.live.path, found.backup.path, env_);
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(kUnsafe);
    return {};
  }

  // The backup of `p` (a placed path when `placed`) comes back where it
  // stood, when there is one; the file set aside from `p` (the set_asides_
  // entry `set_aside`, if one) may go back in its place instead, when it
  // holds the same content.
  std::expected<void, UpdateError> judge_restore(WayCheck& way, const std::string& p, const LiveAndBackup& found,
                                                 bool placed, std::optional<std::size_t> set_aside) {
    auto backup = look(found.backup);
    if (!backup) return std::unexpected(backup.error());
    if (!*backup) return {};
    // It comes back with a folder that comes back by a rename before it.
    if (below_moved_back(found.backup.path)) return {};
    // A folder that placed paths need, at a deleted path: the apply kept
    // what stood there (a folder the user had made of the file) and set
    // aside only what stood at the placed paths, whose own steps bring it
    // back; its backup is their folder, nothing of its own.
    if ((*backup)->kind == FileKind::Directory && !placed && placed_folders_.contains(path_key(p))) return {};
    std::vector<std::string> cleared;
    if (found.live_blocked) {
      // A placed file the list sets aside stands on the way: the folder it
      // took the place of comes back first.
      if (!gone_.contains(*found.live_blocked)) return std::unexpected(kUnsafe);
    } else {
      auto live = look(found.live);
      if (!live) return std::unexpected(live.error());
      if (*live && !gone_.contains(found.live.path)) {
        auto back = entries_identical(found.live.path, found.backup.path, env_);
        if (!back) return std::unexpected(back.error());
        if (*back) return {};
        auto folders = empty_tree_folders(found.live.path, env_, gone_);
        if (!folders) return std::unexpected(kUnavailable);
        if (!*folders || (*backup)->kind == FileKind::Directory) return std::unexpected(kUnsafe);
        cleared = std::move(**folders);
        for (const auto& folder : cleared) {
          if (auto removable = folders_.may_take_out(folder, kUnavailable); !removable) return removable;
          gone_.insert(folder);
        }
      }
    }
    const std::string target = platform::sibling_path(found.live.path, found.backup.path);
    step::Restore restore{found.backup.path,
                          target,
                          (*backup)->kind == FileKind::Regular ? step::Restore::How::Copy
                                                               : step::Restore::How::Rename,
                          (*backup)->mode,
                          std::move(cleared),
                          set_aside,
                          {},
                          std::nullopt};
    if (restore.how == step::Restore::How::Copy) {
      if (auto readable = env_.files().open_readable(restore.backup, /*follow_links=*/false); !readable) {
        return std::unexpected(kUnavailable);
      }
      if (auto put = folders_.may_change_holder(target, kUnavailable); !put) return put;
    } else {
      if (auto movable = folders_.may_move(restore.backup, (*backup)->kind == FileKind::Directory, target,
                                           kUnavailable);
          !movable) {
        return movable;
      }
      if (auto info = way.on_volume(restore.backup); !info) return std::unexpected(info.error());
      moved_back_.insert(restore.backup);
      restore.note = moved_back_note(plan_, p);
    }
    if (set_aside) set_asides_[*set_aside].restore = restores_.size();
    restores_.push_back(std::move(restore));
    return {};
  }

  // Whether `path` lies below a backup that the list moves back by a
  // rename before it.
  bool below_moved_back(const std::string& path) const {
    for (std::string folder = platform::containing_directory(path); folder.size() > backups_.size();
         folder = platform::containing_directory(folder)) {
      if (moved_back_.contains(folder)) return true;
    }
    return false;
  }

  std::string restore_temporary_;
  std::unordered_set<std::string> placed_folders_;  // keys of the folders the placed paths need
  FolderPermissions folders_{env_};

  std::vector<step::SetAside> set_asides_;
  std::vector<step::Restore> restores_;
  // Live entries the list takes away before a later step meets their
  // place, and backups the list moves back with everything below them.
  std::unordered_set<std::string> gone_;
  std::unordered_set<std::string> moved_back_;
};

// The name of a path's entry in a flat folder of the session's: the
// manifest path's digest, so that no two paths meet whatever their folders.
std::string flat_name(std::string_view manifest_path) { return Sha256::hex(manifest_path); }

}  // namespace

std::string moved_back_note(const UpdatePlan& plan, std::string_view relative) {
  return platform::join_path(platform::join_path(plan.stagingDir, kMovedBackNotesDirName), flat_name(relative));
}

std::string set_aside_path(const UpdatePlan& plan, std::string_view relative) {
  return platform::join_path(platform::join_path(plan.stagingDir, kPlacedAsideDirName), flat_name(relative));
}

std::expected<RollbackList, UpdateError> judge_rollback(const UpdatePlan& plan, std::span<const FileRecord> targets,
                                                        platform::Env& env) {
  return RollbackJudge(plan, targets, env).judge();
}

}  // namespace kestrune::update
