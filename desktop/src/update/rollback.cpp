#include "update/rollback.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "installation/durable_file.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/cleanup.h"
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
const UpdateError kUnsafe = UpdateError::Kind::RollbackUnsafe;

// The permission bits a copy takes from what it copies.
constexpr std::uint32_t kCopiedModeBits = 0777;

// A regular file's bytes copied to the new file `to`, with the permission
// bits `mode`, left open with its writeback started, for the caller to
// flush.
std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> copy_file_unflushed(const std::string& from,
                                                                                        const std::string& to,
                                                                                        std::uint32_t mode,
                                                                                        platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto source = fs.open_readable(from, /*follow_links=*/false);
  if (!source) return std::unexpected(kUnavailable);
  auto target = fs.open_writable(to, platform::WriteMode::CreateNew);
  if (!target || !(*source)->copy_to(**target)) return std::unexpected(kUnavailable);
  // Only a hint: the flush reports what fails.
  (void)(*target)->start_writeback();
  if (!fs.set_mode(to, mode & kCopiedModeBits)) return std::unexpected(kUnavailable);
  return std::move(*target);
}

// The same copy flushed and closed.
std::expected<void, UpdateError> copy_file_content(const std::string& from, const std::string& to,
                                                   std::uint32_t mode, platform::Env& env) {
  auto target = copy_file_unflushed(from, to, mode, env);
  if (!target || !(*target)->sync() || !(*target)->close()) return std::unexpected(kUnavailable);
  return {};
}

// The folders of a tree that holds folders only (the folders an apply made
// for the files a rollback takes away), outermost first; none when anything
// else is in it. Entries in `gone` count as taken away already. Removing
// them loses nothing.
platform::IoResult<std::optional<std::vector<std::string>>> empty_folders(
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

// The name of a path's entry in a flat folder of the session's: the
// manifest path's digest, so that no two paths meet whatever their folders.
std::string flat_name(std::string_view manifest_path) { return Sha256::hex(manifest_path); }

class Rollback : SessionTrees {
 public:
  Rollback(const UpdatePlan& plan, const installation::InstalledManifest& previous,
           std::span<const FileRecord> targets, const ReleaseIdentity& identity, platform::Env& env)
      : SessionTrees(plan, targets, env),
        previous_(previous),
        target_files_(targets),
        identity_(identity),
        restore_temporary_(plan.root.metadata(kRestoreTemporaryName)),
        aside_dir_(platform::join_path(plan.stagingDir, kPlacedAsideDirName)),
        journal_dir_(platform::join_path(plan.stagingDir, kRestoredWholeDirName)),
        placed_folders_(placed_folder_keys()) {}

  std::expected<void, UpdateError> run() {
    if (auto judged = judge(); !judged) return judged;
    // Only the list is kept past its judgement.
    std::unordered_set<std::string>().swap(gone_);
    std::unordered_set<std::string>().swap(placed_folders_);
    // What this call changes is put back when a change fails half-way (a
    // refusal of the kernel that no question before could foresee, or a
    // file the user changed while the rollback ran): the installation then
    // stands where it stood when the call began.
    UndoLog undo;
    undo_ = &undo;
    moves_.keep_undo(&undo);
    auto done = carry_out();
    moves_.keep_undo(nullptr);
    if (!done) {
      (void)undo.undo();
      give_back_users_files();
      (void)moves_.flush();
    }
    return done;
  }

 private:
  // A placed file set aside into the session's staging folder (under the
  // digest of its manifest path), by this call or one before it, then
  // judged: a rename keeps whatever it held at that instant, so a file the
  // game rewrites meanwhile is judged as it is, never removed unread. It
  // must hold the target's content (it is then the rollback's own, and goes
  // with the session's folders), or be what the backup holds (the former
  // content, back in place already).
  struct Aside {
    std::size_t placed;    // index in the plan's placed paths
    std::string live;      // where it stood
    bool backup = false;   // the placed path has one
    bool set_now = false;  // a step of this call sets it aside
    FileStamp judged{};    // as it was when found to hold the target's content
    bool ours = false;
    bool moved = false;  // this call has set it aside, and it is there
  };
  // A backup brought back to where it stood: a file by a copy (the backup
  // stays until the session is removed), anything else (a folder, a link,
  // a FIFO) whole by a rename, with a note in the session's staging folder
  // that says so to a call run again. Folders left empty by the files taken
  // away go first.
  struct Restore {
    std::string_view relative;  // the manifest path (in the plan's lists, or the blockers')
    std::string backup;
    std::string live;  // where it comes back, as located
    bool copy = true;
    std::uint32_t mode = 0;
    std::vector<std::string> cleared;   // folders to remove first, outermost first
    std::optional<std::size_t> placed;  // the placed path it restores, if one
    // A copy this call made, as made: taken away again while it is so.
    std::optional<FileStamp> made;
  };

  std::string aside_path(std::size_t placed) const {
    return platform::join_path(aside_dir_, flat_name(plan_.placedPaths[placed]));
  }

  // ------------------------------------------------------------ the judge

  // Read only: the one list of what the rollback will do, each step judged
  // as the steps before it leave the tree. Every file to set aside is one
  // the apply may have placed, every entry in the way of a backup is folders
  // the list clears or the backup already back, every backup can be copied
  // or moved back, and this user may change every folder the list changes.
  // A refusal here changes nothing: what the user changed is
  // UPDATE_ROLLBACK_UNSAFE, what this user may not do (a permission, a
  // backup that cannot be read) INSTALLATION_FILESYSTEM_UNAVAILABLE.
  std::expected<void, UpdateError> judge() {
    auto checked_way = WayCheck::on_root_volume(root_, env_);
    if (!checked_way) return std::unexpected(checked_way.error());
    WayCheck& way = *checked_way;
    auto blockers = blocker_backups();
    if (!blockers) return std::unexpected(blockers.error());
    blockers_ = std::move(*blockers);

    for (std::size_t i = 0; i < plan_.placedPaths.size(); ++i) {
      if (auto judged = judge_placed(way, i); !judged) return judged;
    }
    const std::vector<std::string>& kept_paths = blockers_;
    for (const auto* paths : {&plan_.deletedPaths, &kept_paths}) {
      for (const auto& p : *paths) {
        if (auto judged = judge_kept(way, p); !judged) return judged;
      }
    }
    for (const auto& document : {plan_.root.installed_manifest(), restore_temporary_, kept_previous_manifest()}) {
      if (auto clear = way.clear_to(document, kUnavailable); !clear) return clear;
    }
    for (const auto* folder : {&aside_dir_, &journal_dir_}) {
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
         {restore_temporary_, plan_.marker(Marker::RollingBack), platform::join_path(aside_dir_, "x"),
          platform::join_path(journal_dir_, "x")}) {
      if (auto changed = folders_.may_change_holder(written, kUnavailable); !changed) return changed;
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

  // What stands at a located path, links not followed; none when nothing.
  std::expected<std::optional<FileInfo>, UpdateError> look(const LocatedPath& located) {
    if (!located.present) return std::nullopt;
    auto info = env_.files().lstat(located.path);
    if (info) return std::optional<FileInfo>(*info);
    if (info.error().not_found()) return std::nullopt;
    return std::unexpected(kUnavailable);
  }

  // Whether the note that the backup of `relative` came back whole is in
  // the staging folder.
  std::expected<bool, UpdateError> restored_whole(std::string_view relative) {
    return entry_present(platform::join_path(journal_dir_, flat_name(relative)), env_);
  }

  std::expected<void, UpdateError> judge_placed(WayCheck& way, std::size_t i) {
    const std::string& p = plan_.placedPaths[i];
    const FileRecord* e = target_of(p);
    if (e == nullptr) return std::unexpected(UpdateError::Kind::ManifestInvalid);
    auto found = locate_live_and_backup(moves_, way, backups_, p, kUnsafe, kMismatch);
    if (!found) return std::unexpected(found.error());
    // Something of the user's on the way (a file where a folder of the
    // path stands): nothing of the apply's lies below it.
    if (found->live_blocked) return judge_restore(way, p, *found, i);
    auto live = look(found->live);
    if (!live) return std::unexpected(live.error());
    auto backup = look(found->backup);
    if (!backup) return std::unexpected(backup.error());
    const std::string aside = aside_path(i);
    auto aside_present = entry_present(aside, env_);
    if (!aside_present) return std::unexpected(aside_present.error());
    auto whole = restored_whole(p);
    if (!whole) return std::unexpected(whole.error());
    const bool has_backup = backup->has_value();

    if (*whole && !*backup) {
      // Its backup came back whole in a call before.
      if (*aside_present) asides_.push_back({i, found->live.path, has_backup, false});
      return {};
    }
    if (*aside_present) {
      // Set aside by a call before: judged again, and the backup comes
      // back unless it is back already.
      asides_.push_back({i, found->live.path, has_backup, false});
      if (!*live) return judge_restore(way, p, *found, i);
      if (!*backup) return {};  // something new of the user's: it stays
      auto back = entries_identical(found->live.path, found->backup.path, env_);
      if (!back) return std::unexpected(back.error());
      if (!*back) return std::unexpected(kUnsafe);
      return {};
    }
    if (*live) {
      if ((*live)->kind == FileKind::Regular && (*live)->size == e->sizeBytes) {
        // May be the apply's: set aside, then judged.
        if (auto info = way.on_volume(found->live.path); !info) return std::unexpected(info.error());
        if (auto readable = env_.files().open_readable(found->live.path, /*follow_links=*/false); !readable) {
          return std::unexpected(kUnavailable);
        }
        if (auto movable = folders_.may_move(found->live.path, false, aside, kUnavailable); !movable)
          return movable;
        gone_.insert(found->live.path);
        asides_.push_back({i, found->live.path, has_backup, true});
        return judge_restore(way, p, *found, i);
      }
      // Not the apply's: the backup back in place already, or the user's.
      if (!*backup) return std::unexpected(kUnsafe);
      auto back = entries_identical(found->live.path, found->backup.path, env_);
      if (!back) return std::unexpected(back.error());
      if (!*back) return std::unexpected(kUnsafe);
      return {};
    }
    return judge_restore(way, p, *found, i);
  }

  // The paths whose backup only comes back: deleted paths, and entries set
  // aside from a placed path's way.
  std::expected<void, UpdateError> judge_kept(WayCheck& way, const std::string& p) {
    auto found = locate_live_and_backup(moves_, way, backups_, p, kUnsafe, kMismatch);
    if (!found) return std::unexpected(found.error());
    return judge_restore(way, p, *found, std::nullopt);
  }

  // The backup of `p` (when there is one) comes back where it stood.
  std::expected<void, UpdateError> judge_restore(WayCheck& way, const std::string& p, const LiveAndBackup& found,
                                                 std::optional<std::size_t> placed) {
    auto backup = look(found.backup);
    if (!backup) return std::unexpected(backup.error());
    if (!*backup) return {};
    // It comes back with a folder that comes back whole before it.
    if (below_restored_whole(found.backup.path)) return {};
    // A folder that placed paths need, at a deleted path: the apply kept
    // what stood there (a folder the user had made of the file) and set
    // aside only what stood at the placed paths, whose own steps bring it
    // back; its backup is their folder, nothing of its own.
    if ((*backup)->kind == FileKind::Directory && !placed && placed_folders_.contains(path_key(p))) return {};
    std::string live_path = found.live.path;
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
        auto folders = empty_folders(found.live.path, env_, gone_);
        if (!folders) return std::unexpected(kUnavailable);
        if (!*folders || (*backup)->kind == FileKind::Directory) return std::unexpected(kUnsafe);
        cleared = std::move(**folders);
        for (const auto& folder : cleared) {
          if (auto removable = folders_.may_take_out(folder, kUnavailable); !removable) return removable;
          gone_.insert(folder);
        }
      }
    }
    const std::string target = platform::sibling_path(live_path, found.backup.path);
    Restore restore{p,
                    found.backup.path,
                    target,
                    (*backup)->kind == FileKind::Regular,
                    (*backup)->mode,
                    std::move(cleared),
                    placed,
                    std::nullopt};
    if (restore.copy) {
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
      restored_whole_.insert(restore.backup);
    }
    restores_.push_back(std::move(restore));
    return {};
  }

  // Whether `path` lies below a backup that comes back whole earlier in the
  // list.
  bool below_restored_whole(const std::string& path) const {
    for (std::string folder = platform::containing_directory(path); folder.size() > backups_.size();
         folder = platform::containing_directory(folder)) {
      if (restored_whole_.contains(folder)) return true;
    }
    return false;
  }

  // ----------------------------------------------------------- the steps

  std::expected<void, UpdateError> carry_out() {
    UndoLog& undo = *undo_;
    if (auto marked = write_step_marker(plan_.marker(Marker::RollingBack), plan_.planSha256, undo, env_); !marked)
      return marked;
    // What an interrupted run left under the batch's temporary names goes.
    if (auto dropped = remove_files_named(platform::containing_directory(restore_temporary_),
                                          copy_temporary_prefix(), env_);
        !dropped) {
      return dropped;
    }
    // The moves and copies of the long lists are put back by one entry of
    // the undo log each, which walks back what is done of its list; it is
    // noted once the list has ended or failed, so that it comes before the
    // folders made for the list go.
    bool set_aside = true;
    for (Aside& a : asides_) {
      if (!a.set_now) continue;
      const std::string aside = aside_path(a.placed);
      set_aside = moves_.make_parents(plan_.stagingDir, aside) && moves_.move(a.live, aside, /*noted=*/false);
      if (!set_aside) break;
      a.moved = true;
    }
    undo.add([this] { return put_back_asides(); });
    if (!set_aside) return std::unexpected(kUnavailable);
    if (auto judged = judge_asides(); !judged) return judged;
    std::expected<void, UpdateError> restored{};
    for (Restore& step : restores_) {
      if (step.placed && back_already_.contains(*step.placed)) continue;
      restored = restore(step);
      if (!restored) break;
    }
    if (restored) restored = copy_back_pending();
    undo.add([this] { return take_back_copies(); });
    if (!restored) return restored;
    // Nothing the rollback set aside was changed while it ran: a file the
    // game rewrote meanwhile is the user's, never removed with the
    // session's folders.
    if (auto unchanged = asides_unchanged(); !unchanged) return unchanged;
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    if (auto manifest = restore_manifest(); !manifest) return manifest;
    if (!manifest_at_equals(plan_.root, previous_, env_)) return std::unexpected(kUnsafe);
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    return write_step_marker(plan_.marker(Marker::RolledBack), plan_.planSha256, undo, env_);
  }

  // Each file set aside is read once, on a few threads: the apply's own
  // content goes with the session's folders; the former content goes back
  // where it stood; anything else is the user's (changed before or while
  // the rollback ran) and refuses it.
  std::expected<void, UpdateError> judge_asides() {
    const auto failure = first_failure(asides_.size(), [&](std::size_t k) -> std::optional<UpdateError> {
      Aside& a = asides_[k];
      const FileRecord& e = *target_of(plan_.placedPaths[a.placed]);
      auto file = env_.files().open_readable(aside_path(a.placed), /*follow_links=*/false);
      if (!file) return kUnavailable;
      auto before = (*file)->info();
      if (!before) return kUnavailable;
      auto matches = open_file_matches(**file, e.sha256, e.sizeBytes);
      if (!matches) return kUnavailable;
      auto after = (*file)->info();
      if (!after) return kUnavailable;
      a.judged = FileStamp::of(*after);
      // Written to while it was read: not what was read.
      a.ours = *matches && FileStamp::of(*before).untouched(*after);
      return std::nullopt;
    });
    if (failure) return std::unexpected(failure->second);
    for (Aside& a : asides_) {
      if (a.ours) continue;
      auto live = entry_present(a.live, env_);
      if (!live) return std::unexpected(live.error());
      if (a.backup && !*live) {
        auto backup = locate(backups_, plan_.placedPaths[a.placed], kMismatch);
        if (!backup) return std::unexpected(backup.error());
        auto former = files_identical(aside_path(a.placed), backup->path, env_);
        if (!former) return std::unexpected(former.error());
        if (*former) {
          // The former content, set back by the user: it goes back, and
          // the backup needs no copy.
          if (!moves_.move(aside_path(a.placed), a.live)) return std::unexpected(kUnavailable);
          a.moved = false;
          back_already_.insert(a.placed);
          continue;
        }
      }
      return std::unexpected(kUnsafe);
    }
    return {};
  }

  std::expected<void, UpdateError> asides_unchanged() {
    for (const Aside& a : asides_) {
      if (!a.ours) continue;
      auto now = env_.files().lstat(aside_path(a.placed));
      if (!now || !a.judged.untouched(*now)) return std::unexpected(kUnsafe);
    }
    return {};
  }

  // A file judged not the apply's that this call could not put back where
  // it stood (a call before set it aside, or its place is taken): it is the
  // user's, and stays with the user's files.
  void give_back_users_files() {
    for (const Aside& a : asides_) {
      if (a.ours) continue;
      const std::string aside = aside_path(a.placed);
      auto info = env_.files().lstat(aside);
      if (!info) continue;  // put back already
      if (!moves_.make_parents(root_, a.live) || !env_.files().rename_no_replace(aside, a.live)) {
        const std::string kept = platform::join_path(
            platform::join_path(customer_backups_root(plan_.root), plan_.sessionId.text()),
            plan_.placedPaths[a.placed]);
        if (platform::create_dir_all(env_.files(), platform::containing_directory(kept),
                                     platform::Durability::Durable) &&
            env_.files().rename_no_replace(aside, kept)) {
          env_.diagnostic("downloader: rollback kept a file changed while it was set aside at " +
                          text::quote_for_diagnostic(kept));
        }
      }
    }
  }

  // The backup copied or moved back to the live path (found free).
  std::expected<void, UpdateError> restore(Restore& step) {
    platform::FileSystem& fs = env_.files();
    if (!step.cleared.empty()) {
      if (auto earlier = copy_back_pending(); !earlier) return earlier;
      for (auto it = step.cleared.rbegin(); it != step.cleared.rend(); ++it) {
        if (!moves_.remove_directory(*it)) return std::unexpected(kUnavailable);
      }
    }
    if (step.copy) {
      pending_.push_back(&step);
      if (pending_.size() == kFilesFlushedTogether) return copy_back_pending();
      return {};
    }
    if (auto earlier = copy_back_pending(); !earlier) return earlier;
    // The note first: once the backup has moved, it says where it went.
    const std::string note = platform::join_path(journal_dir_, flat_name(step.relative));
    auto noted = entry_present(note, env_);
    if (!noted) return std::unexpected(noted.error());
    if (!*noted) {
      if (!moves_.make_parents(plan_.stagingDir, note)) return std::unexpected(kUnavailable);
      bool created = false;
      const auto written = installation::write_new_file(fs, note, "", created);
      if (created) {
        undo_->add([this, note] {
          auto removed = env_.files().remove_file(note);
          return removed || removed.error().not_found();
        });
      }
      if (!written || !fs.sync_directory(journal_dir_)) return std::unexpected(kUnavailable);
    }
    if (!moves_.make_parents(root_, step.live)) return std::unexpected(kUnavailable);
    if (auto moved = moves_.move(step.backup, step.live); !moved) {
      return std::unexpected(moved.error().already_exists() ? kUnsafe : kUnavailable);
    }
    return {};
  }

  // What is done of the lists, walked back when the call is put back: each
  // file set aside goes back where it stood, each copy made is taken away
  // while it is still as made.
  bool put_back_asides() {
    bool whole = true;
    for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) {
      if (!it->moved) continue;
      const bool back = moves_.move(aside_path(it->placed), it->live, /*noted=*/false).has_value();
      it->moved = !back;
      whole = back && whole;
    }
    return whole;
  }
  bool take_back_copies() {
    bool whole = true;
    for (auto it = restores_.rbegin(); it != restores_.rend(); ++it) {
      if (!it->made) continue;
      const bool gone = moves_.remove_made(it->live, *it->made);
      if (gone) it->made.reset();
      whole = gone && whole;
    }
    return whole;
  }

  // The temporary name of the k-th copy of a batch.
  std::string copy_temporary_prefix() const { return std::string(kRestoreTemporaryName) + "."; }
  std::string copy_temporary(std::size_t k) const { return restore_temporary_ + "." + std::to_string(k); }

  // The backups waiting in the batch copied back side by side, each under
  // its temporary name, flushed together and then renamed into place in
  // the order they were met.
  std::expected<void, UpdateError> copy_back_pending() {
    platform::FileSystem& fs = env_.files();
    const std::vector<Restore*> batch = std::exchange(pending_, {});
    const auto failure = make_flush_place(
        batch.size(),
        [&](std::size_t k) -> std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> {
          return copy_file_unflushed(batch[k]->backup, copy_temporary(k), batch[k]->mode, env_);
        },
        [&](std::size_t k) -> std::optional<UpdateError> {
          const std::string& live = batch[k]->live;
          if (!moves_.make_parents(root_, live)) return kUnavailable;
          if (auto put = fs.rename_no_replace(copy_temporary(k), live); !put) {
            // Something came there while the rollback ran: the user's.
            return put.error().already_exists() ? kUnsafe : kUnavailable;
          }
          moves_.created(live);
          auto made = fs.lstat(live);
          if (!made) return kUnavailable;
          batch[k]->made = FileStamp::of(*made);
          return std::nullopt;
        });
    if (!failure) return {};
    for (std::size_t k = 0; k < batch.size(); ++k) (void)fs.remove_file(copy_temporary(k));
    return std::unexpected(*failure);
  }

  // The previous manifest as the apply kept it.
  std::string kept_previous_manifest() const { return platform::join_path(backups_, kPreviousManifestName); }

  // The previous manifest's bytes replace the live manifest in one rename:
  // the installation holds one whole manifest at every moment. Put back the
  // same way, with the target's.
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
    if (auto copied = copy_file_content(previous, temporary, 0644, env_); !copied || !fs.rename(temporary, live)) {
      (void)fs.remove_file(temporary);
      return std::unexpected(kUnavailable);
    }
    // The same document comes back (in a file of its own).
    undo_->add([this, live, temporary] {
      auto target = expected_target_manifest(plan_, target_files_, identity_);
      if (!target) return false;
      const auto text = installation::serialize_installed_manifest(*target);
      if (!text) return false;
      bool created = false;
      (void)env_.files().remove_file(temporary);
      return installation::write_new_file(env_.files(), temporary, *text, created).has_value() &&
             env_.files().rename(temporary, live).has_value();
    });
    if (!fs.sync_directory(platform::containing_directory(live))) return std::unexpected(kUnavailable);
    return {};
  }

  const installation::InstalledManifest& previous_;
  // The target release, whose manifest comes back when the call is put
  // back after the manifest's restore.
  std::span<const FileRecord> target_files_;
  const ReleaseIdentity& identity_;
  std::string restore_temporary_;
  std::string aside_dir_;
  std::string journal_dir_;
  std::unordered_set<std::string> placed_folders_;  // keys of the folders the placed paths need
  FolderPermissions folders_{env_};

  // The judged list.
  std::vector<std::string> blockers_;
  std::vector<Aside> asides_;
  std::vector<Restore> restores_;
  // Live entries the list takes away before a later step meets their
  // place, and backups that come back whole with everything below them.
  std::unordered_set<std::string> gone_;
  std::unordered_set<std::string> restored_whole_;

  // Carrying it out.
  UndoLog* undo_ = nullptr;
  std::vector<Restore*> pending_;
  std::unordered_set<std::size_t> back_already_;  // placed paths whose former content is back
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
  // The target's manifest is only compared with the live one: not held
  // while the files are put back (it is made again if it must come back).
  target.reset();
  return Rollback(plan, previous, targetFiles, identity, env).run();
}

}  // namespace kestrune::update
