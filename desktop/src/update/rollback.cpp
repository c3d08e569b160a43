#include "update/rollback.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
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

// A regular file's bytes copied to the new file `to`, left open with its
// writeback started, for the caller to flush; its read-only attribute goes
// with it.
std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> copy_file_unflushed(const std::string& from,
                                                                                        const std::string& to,
                                                                                        bool read_only,
                                                                                        platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto source = fs.open_readable(from, /*follow_links=*/false);
  if (!source) return std::unexpected(kUnavailable);
  auto target = fs.open_writable(to, platform::WriteMode::CreateNew);
  if (!target || !(*source)->copy_to(**target)) return std::unexpected(kUnavailable);
  // Only a hint: the flush reports what fails.
  (void)(*target)->start_writeback();
  if (read_only && !fs.set_read_only(to, true)) return std::unexpected(kUnavailable);
  return std::move(*target);
}

// The same copy flushed and closed.
std::expected<void, UpdateError> copy_file_content(const std::string& from, const std::string& to, bool read_only,
                                                   platform::Env& env) {
  auto target = copy_file_unflushed(from, to, read_only, env);
  if (!target || !(*target)->sync() || !(*target)->close()) return std::unexpected(kUnavailable);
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
      case FileKind::Other: return std::unexpected(kUnavailable);  // a device or a FIFO cannot be copied
    }
  }
  for (const auto& folder : folders) {
    if (!fs.sync_directory(folder)) return std::unexpected(kUnavailable);
  }
  return {};
}

// The folders of a tree that holds folders only (the folders an apply made
// for the files a rollback has taken away), outermost first; none when
// anything else is in it. Entries in `gone` count as taken away already.
// Removing them loses nothing.
platform::IoResult<std::optional<std::vector<std::string>>> empty_folders(
    const std::string& path, platform::Env& env, const std::unordered_set<std::string>& gone = {}) {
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

class Rollback : SessionTrees {
 public:
  Rollback(const UpdatePlan& plan, const installation::InstalledManifest& previous,
           std::span<const FileRecord> targets, platform::Env& env)
      : SessionTrees(plan, targets, env),
        previous_(previous),
        restore_temporary_(plan.root.metadata(kRestoreTemporaryName)) {}

  std::expected<void, UpdateError> run() {
    auto blockers = blocker_backups();
    if (!blockers) return std::unexpected(blockers.error());
    if (auto checked = preflight(*blockers); !checked) return checked;
    if (auto marked = write_marker(plan_.marker(Marker::RollingBack), plan_.planSha256, env_); !marked) {
      return marked;
    }
    // What an interrupted run left under the batch's temporary names goes.
    if (auto dropped = remove_files_named(platform::containing_directory(restore_temporary_),
                                          copy_temporary_prefix(), env_);
        !dropped) {
      return dropped;
    }
    if (auto placed = with_pending_copied(restore_placed()); !placed) return placed;
    if (auto deleted = with_pending_copied(restore_kept(plan_.deletedPaths)); !deleted) return deleted;
    if (auto blocking = with_pending_copied(restore_kept(*blockers)); !blocking) return blocking;
    if (auto restored = restore_manifest(); !restored) return restored;
    if (!manifest_at_equals(plan_.root, previous_, env_)) return std::unexpected(kUnsafe);
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    return write_marker(plan_.marker(Marker::RolledBack), plan_.planSha256, env_);
  }

 private:
  // The backup copied back to the live path (found free) under the name it
  // had when the apply moved it: assembled under a temporary name in the
  // metadata folder, then renamed into place, so the path holds the whole
  // entry or nothing. A file joins the batch of copies (copy_back_pending);
  // a link or a folder is copied at once, after the batch.
  std::expected<void, UpdateError> restore(const std::string& relative, const std::string& backup,
                                           const std::string& live_path) {
    platform::FileSystem& fs = env_.files();
    const std::string live = platform::sibling_path(live_path, backup);
    auto info = fs.lstat(backup);
    if (!info) return std::unexpected(kUnavailable);
    if (info->kind == FileKind::Regular) {
      pending_.push_back(PendingCopy{relative, backup, info->read_only});
      if (pending_.size() == kFilesFlushedTogether) return copy_back_pending();
      return {};
    }
    if (auto earlier = copy_back_pending(); !earlier) return earlier;
    if (!platform::remove_tree(fs, restore_temporary_)) return std::unexpected(kUnavailable);
    if (auto copied = copy_entry(backup, restore_temporary_, env_); !copied) return copied;
    if (!moves_.make_parents(root_, live) || !moves_.move(restore_temporary_, live)) {
      return std::unexpected(kUnavailable);
    }
    return {};
  }

  struct PendingCopy {
    std::string relative;  // the manifest path
    std::string backup;
    bool read_only = false;
  };

  // The temporary name of the k-th copy of a batch, beside the one of a
  // whole entry.
  std::string copy_temporary_prefix() const { return std::string(kRestoreTemporaryName) + "."; }
  std::string copy_temporary(std::size_t k) const { return restore_temporary_ + "." + std::to_string(k); }

  // The placed files waiting in the batch removed, then the backups
  // waiting in it copied back, side by side, each under its temporary
  // name, flushed together and then renamed into place in the order they
  // were met.
  std::expected<void, UpdateError> copy_back_pending() {
    platform::FileSystem& fs = env_.files();
    const std::vector<PendingCopy> batch = std::exchange(pending_, {});
    // A file left in place keeps its backup from coming back beside it
    // under another spelling: none of the batch comes back, and a run
    // again finds those paths free.
    if (auto removed = moves_.remove_files(std::exchange(pending_removals_, {})); !removed) return removed;
    const auto failure = make_flush_place(
        batch.size(),
        [&](std::size_t k) -> std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> {
          return copy_file_unflushed(batch[k].backup, copy_temporary(k), batch[k].read_only, env_);
        },
        [&](std::size_t k) -> std::optional<UpdateError> {
          // Found again: a folder made for a copy before it may spell its way.
          auto found = locate(root_, batch[k].relative, kUnsafe);
          if (!found) return found.error();
          const std::string live = platform::sibling_path(found->path, batch[k].backup);
          if (!moves_.make_parents(root_, live) || !moves_.move(copy_temporary(k), live)) return kUnavailable;
          return std::nullopt;
        });
    if (!failure) return {};
    for (std::size_t k = 0; k < batch.size(); ++k) (void)fs.remove_file(copy_temporary(k));
    return std::unexpected(*failure);
  }

  // What a step did, with the removals and copies it left in the batch
  // done first: they come before anything that failed after them.
  std::expected<void, UpdateError> with_pending_copied(std::expected<void, UpdateError> done) {
    if (auto copied = copy_back_pending(); !copied) return copied;
    return done;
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
        if (!found->backup.present || !found->live_blocked) continue;
        auto ours = placed_file(way.relative(*found->live_blocked), *found->live_blocked);
        if (!ours) return std::unexpected(ours.error());
        if (!*ours) return std::unexpected(kUnsafe);
      }
    }
    for (const auto& document : {plan_.root.installed_manifest(), restore_temporary_, kept_previous_manifest()}) {
      if (auto clear = way.clear_to(document, kUnavailable); !clear) return clear;
    }
    answers_ = placed_answers();
    return can_finish(blockers);
  }

  // Read only, step by step as the rollback will go, judging what each step
  // will meet: every file to delete is the apply's (or one it can tell is
  // restored), every entry in the way of a backup is folders it may clear,
  // every backup can be read to be copied back, and this user may change
  // every folder where an entry is deleted or comes back, the metadata
  // folder and the session's. Anything else refuses the rollback here
  // (UPDATE_ROLLBACK_UNSAFE) with nothing changed: once a file is deleted,
  // a refusal would leave an installation of neither release.
  std::expected<void, UpdateError> can_finish(const std::vector<std::string>& blockers) {
    // The placed files the rollback deletes, in the way of nothing after.
    std::unordered_set<std::string> deleted;
    for (std::size_t i = 0; i < plan_.placedPaths.size(); ++i) {
      const std::string& p = plan_.placedPaths[i];
      const FileRecord* target = target_of(p);
      if (target == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
      auto live = locate(root_, p, kUnsafe);
      if (!live) return std::unexpected(live.error());
      auto backup = locate(backups_, p, kMismatch);
      if (!backup) return std::unexpected(backup.error());
      if (backup->present) {
        if (auto readable = entry_readable(backup->path); !readable) return readable;
      }
      if (live->present) {
        auto placed = answers_[i].live == live->path
                          ? answers_[i].matches
                          : regular_file_matches(live->path, target->sha256, target->sizeBytes, env_);
        if (!placed) return std::unexpected(obstacle_or(live->path, placed.error()));
        if (*placed) {
          if (auto removable = folders_.may_change_holder(live->path, kUnsafe); !removable) return removable;
          deleted.insert(live->path);
        } else if (auto kept = kept_or_cleared(live->path, *backup, deleted); !kept) {
          return std::unexpected(kept.error());
        } else if (!*kept) {
          continue;  // restored by an earlier call
        }
      }
      if (backup->present) {
        if (auto back = folders_.may_change_holder(live->path, kUnsafe); !back) return back;
      }
    }
    for (const auto* paths : {&plan_.deletedPaths, &blockers}) {
      for (const auto& p : *paths) {
        auto live = locate(root_, p, kUnsafe);
        if (!live) return std::unexpected(live.error());
        auto backup = locate(backups_, p, kMismatch);
        if (!backup) return std::unexpected(backup.error());
        if (!backup->present) continue;
        if (auto readable = entry_readable(backup->path); !readable) return readable;
        if (live->present) {
          auto kept = kept_or_cleared(live->path, *backup, deleted);
          if (!kept) return std::unexpected(kept.error());
          if (!*kept) continue;
        }
        if (auto back = folders_.may_change_holder(live->path, kUnsafe); !back) return back;
      }
    }
    // Copies are made in the metadata folder, where the manifest comes
    // back; the markers go into the session's staging folder.
    for (const std::string& written : {restore_temporary_, plan_.marker(Marker::RollingBack)}) {
      if (auto changed = folders_.may_change_holder(written, kUnsafe); !changed) return changed;
    }
    return {};
  }

  // What stands at `live`, where `backup` (present) comes back, when it is
  // not the apply's: true when it goes first (a folder holding nothing but
  // folders, once the placed files in `deleted` are gone), false when it is
  // the backup already (restored by an earlier call). Anything else is the
  // user's: UPDATE_ROLLBACK_UNSAFE.
  std::expected<bool, UpdateError> kept_or_cleared(const std::string& live, const LocatedPath& backup,
                                                   const std::unordered_set<std::string>& deleted) {
    if (backup.present) {
      auto same = same_as_backup(live, backup.path);
      if (!same) return std::unexpected(obstacle_or(live, same.error()));
      if (*same) return false;
      auto backup_info = env_.files().lstat(backup.path);
      if (!backup_info) return std::unexpected(kUnavailable);
      if (backup_info->kind != FileKind::Directory) {
        auto cleared = clearable(live, deleted);
        if (!cleared) return std::unexpected(cleared.error());
        if (*cleared) return true;
      }
    }
    return std::unexpected(kUnsafe);
  }

  // Whether the tree at `live` holds nothing but folders and files in
  // `deleted`, and this user may take it away: the folder that holds it,
  // and each folder in it that holds another, may be changed (the files'
  // folders are asked where they are deleted).
  std::expected<bool, UpdateError> clearable(const std::string& live,
                                             const std::unordered_set<std::string>& deleted) {
    auto folders = empty_folders(live, env_, deleted);
    if (!folders) return std::unexpected(lasting(folders.error()));
    if (!*folders) return false;
    if (auto removable = folders_.may_change_holder(live, kUnsafe); !removable) {
      return std::unexpected(removable.error());
    }
    for (const auto& folder : **folders) {
      if (folder == live) continue;
      if (auto emptied = folders_.may_change(platform::containing_directory(folder), kUnsafe); !emptied) {
        return std::unexpected(emptied.error());
      }
    }
    return true;
  }

  // The code of a failed call: a lasting refusal (this user may not) makes
  // the rollback unsafe to begin; anything else may pass.
  static UpdateError lasting(const platform::IoError& error) {
    return error.permission_denied() ? kUnsafe : kUnavailable;
  }

  // Everything at `path` can be read, as a backup is to be copied back:
  // files and folders this user may read, links, and nothing else (a FIFO
  // or a device cannot be copied).
  std::expected<void, UpdateError> entry_readable(const std::string& path) {
    platform::FileSystem& fs = env_.files();
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
      const std::string entry = std::move(stack.back());
      stack.pop_back();
      auto info = fs.lstat(entry);
      if (!info) return std::unexpected(lasting(info.error()));
      switch (info->kind) {
        case FileKind::Regular:
          if (auto opened = fs.open_readable(entry, /*follow_links=*/false); !opened) {
            return std::unexpected(lasting(opened.error()));
          }
          break;
        case FileKind::Symlink:
          if (auto text = fs.read_link(entry); !text) return std::unexpected(lasting(text.error()));
          break;
        case FileKind::Directory: {
          auto names = fs.list_directory(entry);
          if (!names) return std::unexpected(lasting(names.error()));
          for (const auto& name : *names) stack.push_back(platform::join_path(entry, name));
          break;
        }
        case FileKind::Other: return std::unexpected(kUnsafe);
      }
    }
    return {};
  }

  // A failure to read the live entry at `path`: UPDATE_ROLLBACK_UNSAFE when
  // this user may not read it (then the rollback cannot tell whose it is),
  // else `error`.
  UpdateError obstacle_or(const std::string& path, UpdateError error) {
    if (!(error == kUnavailable)) return error;
    auto readable = entry_readable(path);
    if (!readable && readable.error() == kUnsafe) return kUnsafe;
    return error;
  }

  // Whether the live entry is its backup: a regular file's answer is kept,
  // for the step that meets it again (nothing the rollback does before
  // touches a file at a path that is not placed).
  std::expected<bool, UpdateError> same_as_backup(const std::string& live, const std::string& backup) {
    if (const auto known = identical_.find(live); known != identical_.end()) return known->second;
    auto same = entries_identical(live, backup, env_);
    if (!same) return same;
    if (auto info = env_.files().lstat(live); info && info->kind == FileKind::Regular) {
      identical_.emplace(live, *same);
    }
    return same;
  }

  // Whether `live`, at the manifest path `relative`, is a file the apply
  // placed, still holding what it placed: where a folder became a file, the
  // placed file stands where the folder's backups come back, and it is the
  // rollback's own to remove (restore_placed takes it away before they
  // come back). Anything else there is the user's. Each such file is read
  // once, however many of the folder's paths it stands in the way of, and
  // not again when the placed paths are restored.
  std::expected<bool, UpdateError> placed_file(std::string_view relative, const std::string& live) {
    if (const auto seen = placed_files_.find(live); seen != placed_files_.end()) return seen->second;
    if (placed_keys_.empty()) {
      for (const auto& p : plan_.placedPaths) placed_keys_.insert(path_key(p));
    }
    const FileRecord* target = target_of(relative);
    if (target == nullptr || !placed_keys_.contains(path_key(relative))) return false;
    auto ours = regular_file_matches(live, target->sha256, target->sizeBytes, env_);
    if (ours) placed_files_.emplace(live, *ours);
    return ours;
  }

  // A folder holding nothing but folders where the backup of a file or a
  // link must come back goes.
  std::expected<bool, UpdateError> clear_empty_folder(const std::string& live, const std::string& backup) {
    auto backup_info = env_.files().lstat(backup);
    if (!backup_info) return std::unexpected(kUnavailable);
    if (backup_info->kind == FileKind::Directory) return false;
    auto folders = empty_folders(live, env_);
    if (!folders) return std::unexpected(kUnavailable);
    if (!*folders) return false;
    for (auto it = (*folders)->rbegin(); it != (*folders)->rend(); ++it) {
      if (!moves_.remove_directory(*it)) return std::unexpected(kUnavailable);
    }
    return true;
  }

  // Whether the live file of each placed path holds its target content,
  // read on a few threads before the paths are taken in order, each as
  // soon as it is found while the next are looked for; an answer holds for
  // the file found where it was looked at.
  struct PlacedAnswer {
    std::string live;  // empty: not looked at
    std::expected<bool, UpdateError> matches = false;
  };
  std::vector<PlacedAnswer> placed_answers() {
    std::vector<PlacedAnswer> answers(plan_.placedPaths.size());
    std::vector<const FileRecord*> targets(answers.size(), nullptr);
    FedChecks checks(
        [&](std::size_t i) -> std::optional<UpdateError> {
          if (answers[i].live.empty()) return std::nullopt;
          // A placed file the preflight met in a folder's way was read there.
          if (const auto seen = placed_files_.find(answers[i].live); seen != placed_files_.end()) {
            answers[i].matches = seen->second;
            return std::nullopt;
          }
          answers[i].matches = regular_file_matches(answers[i].live, targets[i]->sha256, targets[i]->sizeBytes,
                                                    env_);
          return std::nullopt;
        },
        answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      targets[i] = target_of(plan_.placedPaths[i]);
      auto live = locate(root_, plan_.placedPaths[i], kUnsafe);
      if (targets[i] == nullptr || !live) break;
      if (live->present) answers[i].live = std::move(live->path);
      checks.hand_over(i + 1);
    }
    (void)checks.finish();
    return answers;
  }

  std::expected<void, UpdateError> restore_placed() {
    const std::vector<PlacedAnswer>& answers = answers_;
    for (std::size_t i = 0; i < plan_.placedPaths.size(); ++i) {
      const std::string& p = plan_.placedPaths[i];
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
        auto placed = answers[i].live == live->path ? answers[i].matches
                                                    : regular_file_matches(live->path, e.sha256, e.sizeBytes, env_);
        if (!placed) return std::unexpected(placed.error());
        if (*placed) {
          // Goes with the batch, before the batch's copies are put in place.
          pending_removals_.push_back(live->path);
          if (!backup->present && pending_removals_.size() >= kFilesFlushedTogether) {
            if (auto removed = copy_back_pending(); !removed) return removed;
          }
        } else {
          // What comes before is settled before this path is looked at.
          if (auto earlier = copy_back_pending(); !earlier) return earlier;
          if (backup->present) {
            auto same = same_as_backup(live->path, backup->path);
            if (!same) return std::unexpected(same.error());
            if (*same) continue;  // restored by an earlier call
          }
          auto cleared = backup->present ? clear_empty_folder(live->path, backup->path) : false;
          if (!cleared) return std::unexpected(cleared.error());
          if (!*cleared) return std::unexpected(kUnsafe);
        }
      }
      if (backup->present) {
        if (auto restored = restore(p, backup->path, live->path); !restored) return restored;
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
        auto same = same_as_backup(live->path, backup->path);
        if (!same) return std::unexpected(same.error());
        if (*same) continue;
        auto cleared = clear_empty_folder(live->path, backup->path);
        if (!cleared) return std::unexpected(cleared.error());
        if (!*cleared) return std::unexpected(kUnsafe);
      }
      if (auto restored = restore(p, backup->path, live->path); !restored) return restored;
    }
    return {};
  }

  // The previous manifest as the apply kept it.
  std::string kept_previous_manifest() const { return platform::join_path(backups_, kPreviousManifestName); }

  // The previous manifest's bytes replace the live manifest in one rename:
  // the installation holds one whole manifest at every moment.
  std::expected<void, UpdateError> restore_manifest() {
    platform::FileSystem& fs = env_.files();
    const std::string live = plan_.root.installed_manifest();
    const std::string previous = kept_previous_manifest();
    auto same = files_identical(live, previous, env_);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
    const std::string temporary = plan_.root.metadata(kRollbackTemporaryManifestName);
    if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
      return std::unexpected(kUnavailable);
    }
    if (auto copied = copy_file_content(previous, temporary, false, env_); !copied) return copied;
    if (!moves_.replace(temporary, live)) return std::unexpected(kUnavailable);
    return {};
  }

  const installation::InstalledManifest& previous_;
  std::string restore_temporary_;
  std::vector<PendingCopy> pending_;
  // Placed files found to hold their target content, to be removed.
  std::vector<std::string> pending_removals_;
  // The placed paths' keys, made when something is first met in a way, and
  // what was found of each entry met there.
  std::unordered_set<std::string> placed_keys_;
  std::unordered_map<std::string, bool> placed_files_;
  // Whether each placed path's live file holds its target content, read
  // before anything is touched.
  std::vector<PlacedAnswer> answers_;
  // Live files found identical to their backups, or not, by live path.
  std::unordered_map<std::string, bool> identical_;
  FolderPermissions folders_{env_};
};

// The live manifest equals the previous one: the installation is back.
std::expected<bool, UpdateError> previous_manifest_live(const UpdatePlan& plan,
                                                        const installation::InstalledManifest& previous,
                                                        platform::Env& env) {
  auto live = read_manifest_file(plan.root.installed_manifest(), env);
  if (!live) return std::unexpected(kMismatch);
  return installation::installed_manifests_equal(*live, previous);
}

}  // namespace

std::expected<void, UpdateError> rollback_update(const UpdatePlan& plan,
                                                 const installation::InstalledManifest& previous,
                                                 std::span<const FileRecord> targetFiles,
                                                 const ReleaseIdentity& identity, platform::Env& env) {
  if (auto journal = verify_update_journal(plan, env); !journal) return journal;
  // The target's manifest is only compared with the live one: not held
  // while the files are put back.
  std::optional<installation::InstalledManifest> target;
  if (auto expected = expected_target_manifest(plan, targetFiles, identity)) {
    target = std::move(*expected);
  } else {
    return std::unexpected(expected.error());
  }

  auto rolled_back = marker_present(plan, Marker::RolledBack, env);
  if (!rolled_back) return std::unexpected(rolled_back.error());
  if (*rolled_back) {
    auto back = previous_manifest_live(plan, previous, env);
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(kUnsafe);
    return {};
  }
  if (auto applied = check_marker(plan.marker(Marker::Applied), plan.planSha256, env); !applied) {
    return applied;
  }
  if (auto live_is_target = manifest_at_equals(plan.root, *target, env); !live_is_target) {
    // A rollback that stopped after it restored the installed manifest
    // has restored every file before it: it goes on to its end.
    auto started = marker_present(plan, Marker::RollingBack, env);
    if (!started || !*started) return live_is_target;
    auto back = previous_manifest_live(plan, previous, env);
    if (!back || !*back) return live_is_target;
  }
  target.reset();
  return Rollback(plan, previous, targetFiles, env).run();
}

}  // namespace kestrune::update
