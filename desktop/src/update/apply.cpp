#include "update/apply.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sha256.h"
#include "common/sha256_digest.h"
#include "common/text.h"
#include "installation/durable_file.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"
#include "update/file_checks.h"
#include "update/kept_entries.h"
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

class Apply : SessionTrees {
 public:
  Apply(const UpdatePlan& plan, std::span<const FileRecord> targets, platform::Env& env)
      : SessionTrees(plan, targets, env), prepared_(platform::join_path(plan.stagingDir, kPreparedDirName)) {}

  std::expected<void, UpdateError> run(const installation::InstalledManifest& target) {
    auto moved_aside = marker_present(plan_, Marker::MovedAside, env_);
    if (!moved_aside) return std::unexpected(moved_aside.error());
    if (auto judged = judge(*moved_aside); !judged) return judged;
    // Only the lists are kept past their judgement.
    std::unordered_set<std::string>().swap(set_aside_lives_);
    std::unordered_set<std::string>().swap(kept_folders_);
    std::unordered_set<std::string>().swap(blocker_keys_);
    // What this call changes is put back when a change fails half-way (a
    // refusal of the kernel that no question before could foresee): the
    // installation then stands on the release it stood on.
    UndoLog undo;
    undo_ = &undo;
    moves_.keep_undo(&undo);
    auto done = carry_out(*moved_aside, target, undo);
    moves_.keep_undo(nullptr);
    if (!done) {
      if (!undo.undo()) {
        env_.diagnostic("downloader: apply stopped putting back what it moved: running it again carries on");
      }
      (void)moves_.flush();
    }
    undo_ = nullptr;
    return done;
  }

 private:
  // An entry set aside into the backups: a live file or folder that a
  // placed path replaces, a deleted path, or an entry in the way of a
  // placed path's folder.
  struct SetAside {
    std::string from;  // the live entry
    std::string to;    // its backup, under the manifest path's folders and its own name
  };
  // A prepared file renamed into place.
  struct Placement {
    const FileRecord* entry;
    std::string from;                 // the prepared file
    std::string to;                   // the live path
    std::optional<FileStamp> placed;  // the file as it was placed
  };

  // Read only: the one list of what the apply will do, each step judged as
  // it will be met (everything the moves and renames need is in place, so
  // that nothing fails once the first live file has moved, but for what
  // the kernel alone can refuse). The contents checked here are remembered
  // and not read again when they are placed.
  std::expected<void, UpdateError> judge(bool moved_aside) {
    auto checked_way = WayCheck::on_root_volume(root_, env_, {backups_, plan_.stagingDir});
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
    // The folders the placed paths need: a deleted path's folder that one
    // of them needs stays (a file that becomes a folder, x deleted and x/y
    // placed, where the user already had a folder x).
    const std::unordered_set<std::string> placed_folders = placed_folder_keys();

    struct ToHash {
      std::string path;
      const FileRecord* entry;
      FileInfo info;
    };
    std::vector<ToHash> to_hash;
    std::vector<SetAside> blockers;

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
        auto blocker = note_blocker(way, blocker_at(way, p, *found->live_blocked));
        if (!blocker) return std::unexpected(blocker.error());
        if (*blocker) blockers.push_back(std::move(**blocker));
      }
      const bool to_move = !moved_aside && live.present && !found->backup.present;
      if (to_move) {
        if (found->backup_blocked) return std::unexpected(kUnavailable);
        if (auto movable = may_set_aside(way, live.path, found->backup.path); !movable) return movable;
        set_aside(live.path, platform::sibling_path(found->backup.path, live.path));
      }
      if (live.present && !to_move) {
        // What stands there stays: the file an earlier call put in place,
        // which must hold the target's content.
        auto info = way.on_volume(live.path);
        if (!info) return std::unexpected(info.error());
        if (info->kind != FileKind::Regular) return std::unexpected(kMismatch);
        to_hash.push_back({live.path, e, *info});
        continue;
      }
      auto prepared_way = way.folders_to(prepared->path);
      if (!prepared_way) return std::unexpected(prepared_way.error());
      if (!prepared->present || *prepared_way) return std::unexpected(kMismatch);
      // The prepared file leaves its folder for the live path's.
      const std::string placed_at = live.present ? platform::sibling_path(live.path, p) : live.path;
      if (auto taken = folders_.may_take_out(prepared->path, kUnavailable); !taken) return taken;
      if (auto put = folders_.may_change_holder(placed_at, kUnavailable); !put) return put;
      auto info = way.on_volume(prepared->path);
      if (!info) return std::unexpected(info.error());
      if (info->kind != FileKind::Regular) return std::unexpected(kMismatch);
      to_hash.push_back({prepared->path, e, *info});
      placements_.push_back({e, prepared->path, placed_at, std::nullopt});
    }
    for (const auto& p : plan_.deletedPaths) {
      auto found = locate_live_and_backup(moves_, way, backups_, p, kContentInvalid, kMismatch);
      if (!found) return std::unexpected(found.error());
      // Gone with a folder set aside before it (a folder that becomes a
      // file goes whole, the deleted files in it with it).
      if (!found->live.present || below_set_aside(found->live.path)) continue;
      // Its backup's place is a folder made for what was set aside below it
      // (a deleted file the user had made a folder, a placed path in it).
      const bool backup_there = found->backup.present || kept_folders_.contains(found->backup.path);
      if (!moved_aside && !backup_there) {
        if (found->backup_blocked) return std::unexpected(kUnavailable);
        if (auto movable = may_set_aside(way, found->live.path, found->backup.path); !movable) return movable;
        set_aside(found->live.path, platform::sibling_path(found->backup.path, found->live.path));
        continue;
      }
      // Set aside already, or kept in place: only the folder a placed path
      // needs may stand there.
      auto info = env_.files().lstat(found->live.path);
      if (!info) return std::unexpected(kUnavailable);
      if (info->kind != FileKind::Directory || !placed_folders.contains(path_key(p))) {
        return std::unexpected(kMismatch);
      }
    }
    for (auto& b : blockers) set_aside(std::move(b.from), std::move(b.to));

    const std::string manifest = plan_.root.installed_manifest();
    if (auto manifest_way = way.folders_to(manifest); !manifest_way) {
      return std::unexpected(manifest_way.error());
    } else if (*manifest_way) {
      return std::unexpected(kUnavailable);
    }
    const std::string previous = platform::join_path(backups_, kPreviousManifestName);
    auto kept = entry_present(previous, env_);
    if (!kept) return std::unexpected(kept.error());
    auto manifest_present = entry_present(manifest, env_);
    if (!manifest_present) return std::unexpected(manifest_present.error());
    if (*manifest_present) {
      if (auto info = way.on_volume(manifest); !info) return std::unexpected(info.error());
      keep_manifest_ = !*kept && !moved_aside;
    }
    if (keep_manifest_) {
      if (auto movable = folders_.may_move(manifest, false, previous, kUnavailable); !movable) return movable;
    }
    // The manifest is written anew where it stands; the markers go into
    // the session's staging folder.
    for (const std::string& written : {manifest, plan_.marker(Marker::Applying)}) {
      if (auto changed = folders_.may_change_holder(written, kUnavailable); !changed) return changed;
    }

    std::mutex mutex;
    const auto failure = first_failure(to_hash.size(), [&](std::size_t i) -> std::optional<UpdateError> {
      const ToHash& item = to_hash[i];
      auto matches = file_matches_entry(item.path, item.entry->sha256, item.entry->sizeBytes, env_);
      if (!matches) return matches.error();
      if (!*matches) return kMismatch;
      std::lock_guard lock(mutex);
      checked_.insert_or_assign(item.path, FileStamp::of(item.info));
      return std::nullopt;
    });
    if (failure) return std::unexpected(failure->second);
    return {};
  }

  // An entry in the way of a placed path's folder goes into the backups
  // like a collision at a placed path: where it is kept must be free. None
  // when it is met again on the way to another placed path.
  std::expected<std::optional<SetAside>, UpdateError> note_blocker(WayCheck& way, Blocker blocker) {
    if (!blocker_keys_.insert(path_key(blocker.manifestPath)).second) return std::nullopt;
    auto backup = locate(backups_, blocker.manifestPath, kMismatch);
    if (!backup) return std::unexpected(backup.error());
    auto backup_way = way.folders_to(backup->path);
    if (!backup_way) return std::unexpected(backup_way.error());
    if (backup->present || *backup_way) return std::unexpected(kUnavailable);
    if (auto movable = may_set_aside(way, blocker.path, backup->path); !movable)
      return std::unexpected(movable.error());
    std::string kept = platform::sibling_path(backup->path, blocker.path);
    return SetAside{std::move(blocker.path), std::move(kept)};
  }

  // A set-aside step of the list, with what it changes for the steps after
  // it: the live entry is gone, with everything below it, and its backup's
  // folders are there.
  void set_aside(std::string live, std::string kept) {
    set_aside_lives_.insert(live);
    for (std::string folder = platform::containing_directory(kept);;
         folder = platform::containing_directory(folder)) {
      if (folder.size() <= backups_.size() || !kept_folders_.insert(folder).second) break;
    }
    set_asides_.push_back({std::move(live), std::move(kept)});
  }

  // Whether `path` lies below an entry set aside earlier in the list.
  bool below_set_aside(const std::string& path) const {
    for (std::string folder = platform::containing_directory(path); folder.size() > root_.size();
         folder = platform::containing_directory(folder)) {
      if (set_aside_lives_.contains(folder)) return true;
    }
    return false;
  }

  // The entry at `live` can be renamed to `backup`: it lies on the root's
  // volume, and this user may move it there.
  std::expected<void, UpdateError> may_set_aside(WayCheck& way, const std::string& live,
                                                 const std::string& backup) {
    auto info = way.on_volume(live);
    if (!info) return std::unexpected(info.error());
    return folders_.may_move(live, info->kind == FileKind::Directory, backup, kUnavailable);
  }

  // The judged list, step by step, every change noted in `undo`.
  std::expected<void, UpdateError> carry_out(bool moved_aside, const installation::InstalledManifest& target,
                                             UndoLog& undo) {
    if (auto made = moves_.make_parents(root_, platform::join_path(backups_, kPreviousManifestName)); !made) {
      return std::unexpected(kUnavailable);
    }
    if (auto marked = write_step_marker(plan_.marker(Marker::Applying), plan_.planSha256, undo,
                                        UndoLog::Kind::Whole, env_);
        !marked) {
      return marked;
    }
    if (!moved_aside) {
      // The manifest set aside comes back only once every file it lists is
      // back: its undo goes after theirs.
      const std::size_t manifest_undo = undo.mark();
      if (auto moved = move_list(set_asides_, put_back_set_aside_, backups_, undo, no_check); !moved) return moved;
      if (keep_manifest_) {
        const std::string live = plan_.root.installed_manifest();
        const std::string kept = platform::join_path(backups_, kPreviousManifestName);
        if (!moves_.move(live, kept)) return std::unexpected(kUnavailable);
        undo.insert(manifest_undo, UndoLog::Kind::Whole, [this, live, kept] {
          return moves_.move_back(kept, live, *undo_) == PutBack::Back ? PutBack::Back : PutBack::Held;
        });
      }
      if (!moves_.flush()) return std::unexpected(kUnavailable);
      if (auto marked = write_step_marker(plan_.marker(Marker::MovedAside), plan_.planSha256, undo,
                                          UndoLog::Kind::Whole, env_);
          !marked) {
        return marked;
      }
    }
    const auto holds_its_entry = [this](Placement& step) -> std::optional<UpdateError> {
      auto matches = holds(step.from, *step.entry);
      if (!matches) return matches.error();
      if (!*matches) return kMismatch;
      step.placed = *matches;
      return std::nullopt;
    };
    if (auto placed = move_list(placements_, put_back_placement_, root_, undo, holds_its_entry); !placed)
      return placed;
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    const std::string manifest = plan_.root.installed_manifest();
    auto present = entry_present(manifest, env_);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
      // The manifest this call writes goes again (noted first: a swap that
      // fails once it is in place leaves it there): the one it kept comes
      // back. While it stays, nothing goes back under it.
      undo.add(UndoLog::Kind::Last, [this, manifest] {
        auto removed = env_.files().remove_file(manifest);
        return removed || removed.error().not_found() ? PutBack::Back : PutBack::Held;
      });
    }
    if (auto swapped = swap_installed_manifest(plan_.root, target, env_); !swapped) return swapped;
    return write_step_marker(plan_.marker(Marker::Applied), plan_.planSha256, undo, UndoLog::Kind::Last, env_);
  }

  // Carries out a list of moves below `root`, each once `check` finds
  // nothing against it, each noted in `undo` as a step of the list that
  // `put_back` moves back.
  template <typename Step, typename Check>
  std::expected<void, UpdateError> move_list(std::vector<Step>& steps, const UndoLog::StepUndo& put_back,
                                             const std::string& root, UndoLog& undo, const Check& check) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Step& step = steps[i];
      if (auto failed = check(step)) return std::unexpected(*failed);
      if (!moves_.make_parents(root, step.to)) return std::unexpected(kUnavailable);
      if (auto moved = moves_.move(step.from, step.to); !moved) {
        refused_move(step.from, step.to, moved.error());
        return std::unexpected(kUnavailable);
      }
      undo.add_step(put_back, i);
      if constexpr (std::is_same_v<Step, Placement>) {
        // As placed: taken back only while it is still the very file, with
        // the content it was placed with.
        auto placed = env_.files().lstat(step.to);
        if (placed && step.placed && step.placed->renamed(*placed)) {
          step.placed = FileStamp::of(*placed);
        } else {
          step.placed.reset();
        }
      }
    }
    return {};
  }

  // A live entry set aside comes back where it stood. Where the game has
  // saved a file meanwhile, its file stays, and what was set aside leaves
  // the backups (a rerun sets the game's file aside in its place): a copy
  // of the release's file goes with the session's folders, anything else
  // joins the user's kept files. A line says where.
  PutBack put_back_set_aside(std::size_t i) {
    const SetAside& step = set_asides_[i];
    const PutBack back = moves_.move_back(step.to, step.from, *undo_);
    if (back == PutBack::Back) return back;
    const std::string relative = platform::relative_path(root_, step.from).value_or(std::string());
    if (back == PutBack::Held) {
      env_.diagnostic("downloader: apply could not put back " + text::quote_for_diagnostic(step.from) +
                      ": what stood there stays at " + text::quote_for_diagnostic(step.to));
      return back;
    }
    auto own = holds_former_release(step.to, relative);
    auto kept = own ? keep_with_session(moves_, plan_, relative, step.to)
                    : keep_among_users_files(moves_, plan_, relative, step.to);
    if (!kept) {
      env_.diagnostic("downloader: apply left " + text::quote_for_diagnostic(step.from) +
                      " as the game wrote it meanwhile; what stood there before stays at " +
                      text::quote_for_diagnostic(step.to) + " (" + platform::describe(kept.error()) + ")");
      return back;
    }
    env_.diagnostic("downloader: apply left " + text::quote_for_diagnostic(step.from) +
                    " as the game wrote it meanwhile; what stood there before is at " +
                    text::quote_for_diagnostic(*kept));
    return back;
  }

  // A prepared file placed goes back to the prepared tree while it is still
  // as placed; one the game wrote to or replaced since stays.
  PutBack put_back_placement(std::size_t i) {
    const Placement& step = placements_[i];
    auto info = env_.files().lstat(step.to);
    if (!info && info.error().not_found()) return PutBack::Stands;
    if (info && !(step.placed && step.placed->unchanged(*info))) {
      env_.diagnostic("downloader: apply left " + text::quote_for_diagnostic(step.to) +
                      " as the game wrote it meanwhile");
      return PutBack::Stands;
    }
    const PutBack back = info ? moves_.move_back(step.to, step.from, *undo_) : PutBack::Held;
    if (back == PutBack::Back) return back;
    undo_->hold(step.to);
    env_.diagnostic("downloader: apply could not take back " + text::quote_for_diagnostic(step.to) +
                    ": the file it placed stays there");
    return PutBack::Held;
  }

  // Whether the entry at `path` is a regular file with the content the
  // release before the apply gives the manifest path `relative`: the step's
  // own copy of a release file, nothing of the user's.
  bool holds_former_release(const std::string& path, const std::string& relative) {
    const std::string kept = platform::join_path(backups_, kPreviousManifestName);
    auto former = read_manifest_file(kept, env_);
    if (!former) former = read_manifest_file(plan_.root.installed_manifest(), env_);
    if (!former) return false;
    const PathIndex index = index_by_lowercase_path(std::span<const FileRecord>(former->files));
    const auto found = index.find(path_key(relative));
    if (!found) return false;
    const FileRecord& entry = former->files[*found];
    auto matches = regular_file_matches(path, entry.sha256, entry.sizeBytes, env_);
    return matches && *matches;
  }

  static std::optional<UpdateError> no_check(SetAside&) { return std::nullopt; }

  // A move the system refused although the judgement found nothing against
  // it. One across volumes is told: it is the system's own rule (an
  // overlay's folder whose lower layers could not be looked at), which
  // nothing else would name.
  void refused_move(const std::string& from, const std::string& to, const platform::IoError& error) {
    if (!error.cross_device()) return;
    env_.diagnostic("downloader: apply stopped and puts back what it moved: the system refused to move " +
                    text::quote_for_diagnostic(from) + " to " + text::quote_for_diagnostic(to) + ": " +
                    platform::describe(error));
  }

  // The file at `path` as it was found holding the entry's content (none:
  // other content): trusted without a read when it is the very file the
  // judgement read.
  std::expected<std::optional<FileStamp>, UpdateError> holds(const std::string& path, const FileRecord& e) {
    auto info = env_.files().lstat(path);
    if (!info) return std::unexpected(kUnavailable);
    const FileStamp found = FileStamp::of(*info);
    if (const auto it = checked_.find(path); it != checked_.end() && it->second.unchanged(*info)) return found;
    auto matches = regular_file_matches(path, e.sha256, e.sizeBytes, env_);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::nullopt;
    // Read whole: still the file found, or else not what was read.
    auto after = env_.files().lstat(path);
    if (!after || !found.unchanged(*after)) return std::nullopt;
    return found;
  }

  std::string prepared_;
  FolderPermissions folders_{env_};
  std::unordered_map<std::string, FileStamp> checked_;
  std::unordered_set<std::string> blocker_keys_;
  std::vector<SetAside> set_asides_;
  std::unordered_set<std::string> set_aside_lives_;
  std::unordered_set<std::string> kept_folders_;  // folders under the backups the set-asides make
  std::vector<Placement> placements_;
  bool keep_manifest_ = false;
  UndoLog* undo_ = nullptr;
  const UndoLog::StepUndo put_back_set_aside_ = [this](std::size_t i) { return put_back_set_aside(i); };
  const UndoLog::StepUndo put_back_placement_ = [this](std::size_t i) { return put_back_placement(i); };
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
  if (!installation::write_new_file(fs, temporary, *text, created) || !fs.rename_no_replace(temporary, live)) {
    // Nothing of a swap that did not happen is left behind.
    if (created) (void)fs.remove_file(temporary);
    return std::unexpected(kUnavailable);
  }
  if (!fs.sync_directory(platform::containing_directory(live))) return std::unexpected(kUnavailable);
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
