#include "update/rollback.h"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/text.h"
#include "installation/durable_file.h"
#include "installation/installed_manifest.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/cleanup.h"
#include "update/file_checks.h"
#include "update/kept_entries.h"
#include "update/ordered_checks.h"
#include "update/rollback_list.h"
#include "update/session_files.h"
#include "update/tree_moves.h"

namespace kestrune::update {
namespace {

namespace step = rollback_steps;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kUnsafe = UpdateError::Kind::RollbackUnsafe;

// The permission bits a copy takes from what it copies.
constexpr std::uint32_t kCopiedModeBits = 0777;

// A regular file's bytes copied to the new file `to`, with the permission
// bits `mode`, left open with its writeback started, for the caller to
// flush. The copy is its owner's alone until it is whole, and takes its
// bits through its own descriptor: the bytes of a private file are never
// readable by another account under the copy's name.
std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> copy_file_unflushed(const std::string& from,
                                                                                        const std::string& to,
                                                                                        std::uint32_t mode,
                                                                                        platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto source = fs.open_readable(from, /*follow_links=*/false);
  if (!source) return std::unexpected(kUnavailable);
  auto target = fs.open_writable(to, platform::WriteMode::CreatePrivate);
  if (!target || !(*source)->copy_to(**target)) return std::unexpected(kUnavailable);
  // Only a hint: the flush reports what fails.
  (void)(*target)->start_writeback();
  if (!(*target)->set_mode(mode & kCopiedModeBits)) return std::unexpected(kUnavailable);
  return std::move(*target);
}

// The same copy flushed and closed.
std::expected<void, UpdateError> copy_file_content(const std::string& from, const std::string& to,
                                                   std::uint32_t mode, platform::Env& env) {
  auto target = copy_file_unflushed(from, to, mode, env);
  if (!target || !(*target)->sync() || !(*target)->close()) return std::unexpected(kUnavailable);
  return {};
}

// Carries out a judged list (rollback_list.h) step by step, each change
// noted in an undo log as it is made; when a step fails, puts back what the
// call changed and gives back the user's files it still holds.
class Rollback {
 public:
  Rollback(const UpdatePlan& plan, const installation::InstalledManifest& previous,
           std::span<const FileRecord> targets, const ReleaseIdentity& identity, platform::Env& env,
           RollbackList list)
      : plan_(plan),
        previous_(previous),
        target_files_(targets),
        identity_(identity),
        env_(env),
        moves_(env),
        root_(plan.root.path()),
        restore_temporary_(plan.root.metadata(kRestoreTemporaryName)),
        steps_(std::move(list.steps)) {}

  std::expected<void, UpdateError> run() {
    // What this call changes is put back when a change fails half-way (a
    // refusal of the kernel that no question before could foresee, or a
    // file the user changed while the rollback ran): the installation then
    // stands where it stood when the call began, or, where a change cannot
    // go back, where a rollback stopped at that change would stand.
    UndoLog undo;
    undo_ = &undo;
    moves_.keep_undo(&undo);
    auto done = carry_out();
    moves_.keep_undo(nullptr);
    if (!done) {
      if (!undo.undo()) {
        env_.diagnostic("downloader: rollback stopped putting back what it changed: running it again carries on");
      }
      give_back_users_files();
      (void)moves_.flush();
    }
    return done;
  }

 private:
  // ------------------------------------------------------ carrying it out

  std::expected<void, UpdateError> carry_out() {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      auto done = std::visit([&](auto& s) { return take(s, i); }, steps_[i]);
      if (!done) return done;
    }
    return {};
  }

  std::expected<void, UpdateError> take(step::Begin&, std::size_t) {
    if (auto marked = write_step_marker(plan_.marker(Marker::RollingBack), plan_.planSha256, *undo_,
                                        UndoLog::Kind::Whole, env_);
        !marked) {
      return marked;
    }
    // What an interrupted run left under the temporary names goes, whatever
    // else it left: the copies of a batch and the manifest of a restore (or
    // of its putting back) that never got its rename.
    return remove_step_temporaries(plan_.root, env_);
  }

  std::expected<void, UpdateError> take(step::SetAside& s, std::size_t i) {
    if (!s.now) return {};
    if (!moves_.make_parents(plan_.stagingDir, s.aside) || !moves_.move(s.live, s.aside)) {
      return std::unexpected(kUnavailable);
    }
    undo_->add_step(put_back_, i);
    return {};
  }

  // Each file set aside is read once, on a few threads, and sorted: the
  // apply's own content goes with the session's folders; the former
  // content, set back by the user where nothing stands now, goes back in
  // the backup's place; anything else is the user's (changed before or
  // while the rollback ran) and refuses the rollback.
  std::expected<void, UpdateError> take(step::ReadSetAside&, std::size_t) {
    std::vector<step::SetAside*> set_asides;
    for (RollbackStep& s : steps_) {
      if (auto* a = std::get_if<step::SetAside>(&s)) set_asides.push_back(a);
    }
    const auto failure = first_failure(set_asides.size(), [&](std::size_t k) -> std::optional<UpdateError> {
      if (auto read = read_set_aside(*set_asides[k]); !read) return read.error();
      return std::nullopt;
    });
    if (failure) return std::unexpected(failure->second);
    bool users = false;
    for (step::SetAside* a : set_asides) {
      if (a->held == step::Held::Applys) continue;
      auto former = holds_former_content(*a);
      if (!former) return std::unexpected(former.error());
      if (*former) {
        a->held = step::Held::Former;
      } else {
        users = true;
      }
    }
    if (users) return std::unexpected(kUnsafe);
    return {};
  }

  // Reads the file set aside as `a`: the apply's content, not written to
  // while it was read, or else the user's. A read that fails:
  // INSTALLATION_FILESYSTEM_UNAVAILABLE.
  std::expected<void, UpdateError> read_set_aside(step::SetAside& a) {
    auto file = env_.files().open_readable(a.aside, /*follow_links=*/false);
    if (!file) return std::unexpected(kUnavailable);
    auto before = (*file)->info();
    if (!before) return std::unexpected(kUnavailable);
    auto matches = open_file_matches(**file, a.target->sha256, a.target->sizeBytes);
    if (!matches) return std::unexpected(kUnavailable);
    auto after = (*file)->info();
    if (!after) return std::unexpected(kUnavailable);
    a.read = FileStamp::of(*after);
    // Written to while it was read: not what was read.
    a.held = *matches && FileStamp::of(*before).unchanged(*after) ? step::Held::Applys : step::Held::Users;
    return {};
  }

  // Whether the file set aside as `a` is the backup's content where
  // nothing stands in its place: the user set the file back, and it may
  // come back itself.
  std::expected<bool, UpdateError> holds_former_content(const step::SetAside& a) {
    if (!a.restore) return false;
    auto live = entry_present(a.live, env_);
    if (!live) return std::unexpected(live.error());
    if (*live) return false;
    return files_identical(a.aside, std::get<step::Restore>(steps_[*a.restore]).backup, env_);
  }

  std::expected<void, UpdateError> take(step::Restore& r, std::size_t i) {
    const step::SetAside* former = nullptr;
    if (r.set_aside) {
      const auto& a = std::get<step::SetAside>(steps_[*r.set_aside]);
      if (a.held == step::Held::Former) former = &a;
    }
    if (r.how == step::Restore::How::Copy && former == nullptr && r.cleared.empty()) {
      // Copies wait in a batch, made side by side and flushed together.
      pending_.push_back(i);
      if (pending_.size() == kFilesFlushedTogether) return copy_back_pending();
      return {};
    }
    // Everything else in list order after the copies before it.
    if (auto earlier = copy_back_pending(); !earlier) return earlier;
    for (auto it = r.cleared.rbegin(); it != r.cleared.rend(); ++it) {
      if (!moves_.remove_directory(*it)) return std::unexpected(kUnavailable);
    }
    if (former != nullptr) {
      // The file the user set back goes back itself: no copy is needed. It
      // goes aside again on the undo while it is still as it went back.
      if (!moves_.move(former->aside, former->live)) return std::unexpected(kUnavailable);
      undo_->add_step(put_back_, i);
      auto back = env_.files().lstat(former->live);
      if (!back) return std::unexpected(kUnavailable);
      std::get<step::SetAside>(steps_[*r.set_aside]).read = FileStamp::of(*back);
      return {};
    }
    if (r.how == step::Restore::How::Copy) {
      pending_.push_back(i);
      return {};
    }
    if (auto noted = write_moved_back_note(r); !noted) return noted;
    if (!moves_.make_parents(root_, r.live)) return std::unexpected(kUnavailable);
    if (auto moved = moves_.move(r.backup, r.live); !moved) {
      // Something came there while the rollback ran: the user's.
      return std::unexpected(moved.error().already_exists() ? kUnsafe : kUnavailable);
    }
    undo_->add_step(put_back_, i);
    return {};
  }

  // The note first, flushed with the folder that holds it: once the backup
  // has moved, it tells a call run again where the backup went. A note
  // found there is a move that a call before was about to make. Put back,
  // the note goes only once the backup is back: it stays while what it
  // tells of stays.
  std::expected<void, UpdateError> write_moved_back_note(const step::Restore& r) {
    const std::string& note = r.note;
    auto noted = entry_present(note, env_);
    if (!noted) return std::unexpected(noted.error());
    if (*noted) return {};
    const std::string folder = platform::containing_directory(note);
    if (!moves_.make_parents(plan_.stagingDir, note)) return std::unexpected(kUnavailable);
    bool created = false;
    const auto written = installation::write_new_file(env_.files(), note, "", created);
    if (created) {
      undo_->add(UndoLog::Kind::Own, [this, note, backup = r.backup] {
        auto back = entry_present(backup, env_);
        if (!back || !*back) return PutBack::Held;
        return removal_put_back(note, env_)();
      });
    }
    if (!written || !env_.files().sync_directory(folder) || !moves_.flush()) return std::unexpected(kUnavailable);
    return {};
  }

  std::expected<void, UpdateError> take(step::ConfirmSetAsideUnchanged&, std::size_t) {
    if (auto earlier = copy_back_pending(); !earlier) return earlier;
    bool changed = false;
    for (RollbackStep& s : steps_) {
      auto* a = std::get_if<step::SetAside>(&s);
      if (a == nullptr || a->held != step::Held::Applys) continue;
      auto now = env_.files().lstat(a->aside);
      if (now && a->read.unchanged(*now)) continue;
      // Rewritten since it was read: the user's (the game's) now.
      a->held = step::Held::Users;
      changed = true;
    }
    if (changed) return std::unexpected(kUnsafe);
    return {};
  }

  std::expected<void, UpdateError> take(step::RestoreManifest&, std::size_t) {
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    if (auto manifest = restore_manifest(); !manifest) return manifest;
    if (!manifest_at_equals(plan_.root, previous_, env_)) return std::unexpected(kUnsafe);
    if (!moves_.flush()) return std::unexpected(kUnavailable);
    return {};
  }

  std::expected<void, UpdateError> take(step::End&, std::size_t) {
    return write_step_marker(plan_.marker(Marker::RolledBack), plan_.planSha256, *undo_, UndoLog::Kind::Last, env_);
  }

  // The temporary name of the k-th copy of a batch.
  std::string copy_temporary(std::size_t k) const { return restore_temporary_ + "." + std::to_string(k); }

  // The backups waiting in the batch copied back side by side, each under
  // its temporary name, flushed together and then renamed into place in
  // the order they were met.
  std::expected<void, UpdateError> copy_back_pending() {
    if (pending_.empty()) return {};
    platform::FileSystem& fs = env_.files();
    const std::vector<std::size_t> batch = std::exchange(pending_, {});
    const auto restore = [&](std::size_t k) -> step::Restore& { return std::get<step::Restore>(steps_[batch[k]]); };
    const auto failure = make_flush_place(
        batch.size(),
        [&](std::size_t k) -> std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> {
          return copy_file_unflushed(restore(k).backup, copy_temporary(k), restore(k).mode, env_);
        },
        [&](std::size_t k) -> std::optional<UpdateError> {
          step::Restore& r = restore(k);
          if (!moves_.make_parents(root_, r.live)) return kUnavailable;
          auto copy = fs.lstat(copy_temporary(k));
          if (!copy) return kUnavailable;
          if (auto put = fs.rename_no_replace(copy_temporary(k), r.live); !put) {
            // Something came there while the rollback ran: the user's.
            return put.error().already_exists() ? kUnsafe : kUnavailable;
          }
          moves_.created(r.live);
          undo_->add_step(put_back_, batch[k]);
          // As made: taken away again only while it is still the very copy
          // with the content it was made with. What stands there once it is
          // renamed may already be the game's save: never the rollback's to
          // take.
          auto made = fs.lstat(r.live);
          r.made = made && FileStamp::of(*copy).renamed(*made) ? FileStamp::of(*made) : FileStamp{};
          return std::nullopt;
        });
    if (!failure) return {};
    for (std::size_t k = 0; k < batch.size(); ++k) (void)fs.remove_file(copy_temporary(k));
    return std::unexpected(*failure);
  }

  std::string previous_manifest() const { return platform::join_path(plan_.backupDir, kPreviousManifestName); }
  std::string manifest_temporary() const { return plan_.root.metadata(kRollbackTemporaryManifestName); }

  // The previous manifest's bytes replace the live manifest in one rename:
  // the installation holds one whole manifest at every moment. Put back the
  // same way, with the target's, before any file goes back: while the
  // previous manifest stays, every file stays the previous release's.
  std::expected<void, UpdateError> restore_manifest() {
    platform::FileSystem& fs = env_.files();
    const std::string live = plan_.root.installed_manifest();
    auto same = files_identical(live, previous_manifest(), env_);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
    const std::string temporary = manifest_temporary();
    if (auto copied = copy_file_content(previous_manifest(), temporary, 0644, env_);
        !copied || !fs.rename(temporary, live)) {
      (void)fs.remove_file(temporary);
      return std::unexpected(kUnavailable);
    }
    undo_->add(UndoLog::Kind::Last, [this] { return put_back_target_manifest() ? PutBack::Back : PutBack::Held; });
    if (!fs.sync_directory(platform::containing_directory(live))) return std::unexpected(kUnavailable);
    return {};
  }

  // The same document as the apply left (in a file of its own) replaces
  // the previous one again.
  bool put_back_target_manifest() {
    platform::FileSystem& fs = env_.files();
    auto target = expected_target_manifest(plan_, target_files_, identity_);
    if (!target) return false;
    const auto text = installation::serialize_installed_manifest(*target);
    if (!text) return false;
    const std::string temporary = manifest_temporary();
    const std::string live = plan_.root.installed_manifest();
    if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) return false;
    bool created = false;
    if (!installation::write_new_file(fs, temporary, *text, created) || !fs.rename(temporary, live)) {
      // Nothing of a put-back that did not happen is left behind.
      if (created) (void)fs.remove_file(temporary);
      return false;
    }
    return fs.sync_directory(platform::containing_directory(live)).has_value();
  }

  // ------------------------------------------------------ putting it back

  // Step `i`, done, undone: a file set aside goes back where it stood, a
  // copy made is taken away while it is still as made, a file set back by
  // the user goes back aside while it is still the one set back, and a
  // backup moved back returns to the backups. Whatever the game wrote at a
  // place meanwhile stands there; a line names each place that keeps what
  // the game wrote or what could not go back.
  PutBack put_back(std::size_t i) {
    return std::visit(
        [&](auto& s) -> PutBack {
          using Step = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<Step, step::SetAside>) {
            return put_back_set_aside(s);
          } else if constexpr (std::is_same_v<Step, step::Restore>) {
            return put_back_restore(s);
          } else {
            return PutBack::Back;
          }
        },
        steps_[i]);
  }

  PutBack put_back_set_aside(step::SetAside& a) {
    const PutBack back = moves_.move_back(a.aside, a.live, *undo_);
    if (back == PutBack::Back) return back;
    if (back == PutBack::Held) {
      env_.diagnostic("downloader: rollback could not put back " + text::quote_for_diagnostic(a.live) +
                      ": the file the apply placed there stays at " + text::quote_for_diagnostic(a.aside));
      return back;
    }
    // The game saved a file in its place: it stays. What was set aside goes
    // with the session's folders when it is the apply's file, or else is
    // given back among the user's files with the others.
    if (a.held == step::Held::Unread && !read_set_aside(a)) a.held = step::Held::Users;
    env_.diagnostic("downloader: rollback left " + text::quote_for_diagnostic(a.live) +
                    " as the game wrote it meanwhile");
    return back;
  }

  // What the rollback brought to `live` (found there as `there`) goes back
  // to `back`, where it came from. Gone meanwhile: the game's doing, which
  // stands. Whatever else keeps it from going back holds it.
  PutBack take_back(const platform::IoResult<platform::FileInfo>& there, const std::string& live,
                    const std::string& back) {
    if (!there && there.error().not_found()) return PutBack::Stands;
    const PutBack moved = moves_.move_back(live, back, *undo_);
    return moved == PutBack::Stands ? PutBack::Held : moved;
  }

  PutBack put_back_restore(const step::Restore& r) {
    PutBack back = PutBack::Back;
    if (r.made) {
      back = moves_.remove_made(r.live, *r.made, *undo_);
    } else if (r.how == step::Restore::How::Rename) {
      back = take_back(env_.files().lstat(r.live), r.live, r.backup);
    } else if (r.set_aside) {
      // The file the user set back, which went back itself.
      const auto& a = std::get<step::SetAside>(steps_[*r.set_aside]);
      auto there = env_.files().lstat(a.live);
      back = there && !a.read.unchanged(*there) ? PutBack::Stands : take_back(there, a.live, a.aside);
    }
    if (back == PutBack::Stands) {
      env_.diagnostic("downloader: rollback left " + text::quote_for_diagnostic(r.live) +
                      " as the game wrote it meanwhile");
    } else if (back == PutBack::Held) {
      env_.diagnostic("downloader: rollback could not take back what it brought back to " +
                      text::quote_for_diagnostic(r.live) + ": it stays there");
    }
    return back;
  }

  // A file read as the user's that is still set aside once the call is put
  // back (a call before set it aside, the undo stopped before it, or its
  // place is taken) goes back where it stood, or, where something else
  // stands there now, among the user's files that the clean-up keeps; a
  // diagnostic line tells where it went, or where it stays when neither
  // rename can be made. The folders changed are flushed after.
  void give_back_users_files() {
    for (const RollbackStep& s : steps_) {
      const auto* a = std::get_if<step::SetAside>(&s);
      if (a == nullptr || a->held != step::Held::Users) continue;
      auto info = env_.files().lstat(a->aside);
      if (!info && info.error().not_found()) continue;  // put back already
      auto back = moves_.make_parents(root_, a->live);
      if (back) back = moves_.move(a->aside, a->live);
      if (back) continue;
      auto kept = keep_among_users_files(moves_, plan_, plan_.placedPaths[a->placed], a->aside);
      if (kept) {
        env_.diagnostic("downloader: rollback kept a file changed while it was set aside at " +
                        text::quote_for_diagnostic(*kept));
        continue;
      }
      env_.diagnostic("downloader: rollback left a file changed while it was set aside at " +
                      text::quote_for_diagnostic(a->aside) + ": it could go back neither to " +
                      text::quote_for_diagnostic(a->live) + " (" + platform::describe(back.error()) + ") nor to " +
                      text::quote_for_diagnostic(users_kept_path(plan_, plan_.placedPaths[a->placed])) + " (" +
                      platform::describe(kept.error()) + ")");
    }
  }

  const UpdatePlan& plan_;
  const installation::InstalledManifest& previous_;
  // The target release, whose manifest comes back when the call is put
  // back after the manifest's restore.
  std::span<const FileRecord> target_files_;
  const ReleaseIdentity& identity_;
  platform::Env& env_;
  TreeMoves moves_;
  std::string root_;
  std::string restore_temporary_;
  std::vector<RollbackStep> steps_;

  UndoLog* undo_ = nullptr;
  const UndoLog::StepUndo put_back_ = [this](std::size_t i) { return put_back(i); };
  std::vector<std::size_t> pending_;  // copies waiting in the batch, by step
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
  auto list = judge_rollback(plan, targetFiles, env);
  if (!list) return std::unexpected(list.error());
  return Rollback(plan, previous, targetFiles, identity, env, std::move(*list)).run();
}

}  // namespace kestrune::update
