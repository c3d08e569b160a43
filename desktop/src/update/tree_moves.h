// Renames, removals and folder creations inside an installation and its
// update session, where every manifest path is found the way a volume that
// ignores letter case would find it (case_lookup.h). Every folder a change
// touches is remembered, so that a step flushes exactly those folders before
// the marker that records it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/sha256_digest.h"
#include "platform/env.h"
#include "update/case_lookup.h"

namespace kestrune::update {

// Removes the files in `folder` whose names begin with `prefix`: what an
// interrupted run left under its temporary names.
std::expected<void, UpdateError> remove_files_named(const std::string& folder, std::string_view prefix,
                                                    platform::Env& env);

// Flushes the entries of each folder, a few folders at a time; a folder
// that is gone by then has nothing left to flush when `gone_ok`.
std::expected<void, UpdateError> sync_directories(const std::set<std::string>& folders, bool gone_ok,
                                                  platform::Env& env);

// What a failed lookup means to the step that made it: a name found twice in
// one folder by letter case alone gives the step's own code.
inline UpdateError lookup_error(LookupFailure failure, UpdateError ambiguous) {
  return failure == LookupFailure::Ambiguous ? ambiguous : UpdateError(InstallationError::FilesystemUnavailable);
}

// A regular file as a step saw it: the same inode with the same size, last
// content change and last inode change still holds what the step read or
// made, and need not be read again. The inode's change time counts too: a
// write that sets the modification time back (as a copy tool or an
// unpacker does) still moves it, and so does anything else done to the file
// (a rename, a mode, a link).
// A stamp of no file (inode 0) matches none: what a step cannot vouch for.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileStamp of(const platform::FileInfo& info) {
    return {info.device, info.inode, info.size, info.modified_ns, info.changed_ns};
  }
  bool unchanged(const platform::FileInfo& info) const {
    return info.kind == platform::FileKind::Regular && info.device == device && info.inode == inode &&
           info.size == size && info.modified_ns == modified_ns && info.changed_ns == changed_ns;
  }
  // The same file with the same content, its change time aside: what the
  // step's own rename of it leaves (a rename moves the change time on,
  // nothing else).
  bool renamed(const platform::FileInfo& info) const {
    return info.kind == platform::FileKind::Regular && info.device == device && info.inode == inode &&
           info.size == size && info.modified_ns == modified_ns;
  }
};

// How one change of a step went back.
enum class PutBack : std::uint8_t {
  Back,  // undone, or nothing of it was left to undo
  // Something the step did not put there (the game's write) took its place
  // meanwhile: that write stands, as if it had been made before the step
  // began, and what the step held of the place has been dealt with (its
  // own copy left with the session's folders, the user's bytes given back).
  Stands,
  // It could not go back: the disk, a permission, or a change it depends on
  // that stays.
  Held,
};

// What a step has changed so far, to be put back in reverse order when the
// step fails half-way: the installation then stands where it stood before
// the step, not on a mix of two releases. Each entry undoes one change and
// answers how it went. A change that cannot go back holds back exactly
// what depends on it, and everything else still goes back:
//   - a change of the installation (a move, a copy) keeps the step begun:
//     the entries of kind Whole before it stay, and with them everything
//     before them, so that what is left is a state a forward run leaves
//     and a call run again carries on from it;
//   - a folder the step made or removed holds back only what must come
//     back at its place, which then fails on its own (the place is held);
//   - a file or folder of the step's own in its session folders holds
//     back nothing;
//   - the step's last change (the marker that says it is done, or the
//     manifest it wrote) holds back everything before it.
class UndoLog {
 public:
  enum class Kind : std::uint8_t { Change, Folder, Own, Whole, Last };
  using Undo = std::function<PutBack()>;
  // Puts back step `i` of a list.
  using StepUndo = std::function<PutBack(std::size_t i)>;

  void add(Kind kind, Undo undo) { entries_.push_back(Entry{kind, std::move(undo), nullptr, 0, 0}); }
  // Step `i` of the list that `steps` puts back (which must outlive the
  // log's use), a change of the installation. The steps of one list done
  // one after the other with no other change between them share one entry:
  // a long list costs no more than one change.
  void add_step(const StepUndo& steps, std::size_t i);
  // Where the next entry goes; an entry inserted there later goes back
  // after every entry added from now on.
  std::size_t mark() const { return entries_.size(); }
  void insert(std::size_t at, Kind kind, Undo undo);
  bool empty() const { return entries_.empty(); }

  // `path` still holds something of the step's that could not go back: a
  // change that must come back there is held too, never taken for the
  // game's write.
  void hold(const std::string& path) { held_places_.insert(path); }
  bool holds(const std::string& path) const { return held_places_.contains(path); }
  // Whether a held place lies below the folder `folder`.
  bool holds_below(const std::string& folder) const;

  // Puts back everything it can in reverse order and forgets it; whether
  // every change of the installation went back (or was taken over by a
  // write that stands).
  bool undo();
  // Forgets everything: the step has finished.
  void clear() {
    entries_.clear();
    held_places_.clear();
  }

 private:
  struct Entry {
    Kind kind = Kind::Change;
    Undo undo;                        // one change, or
    const StepUndo* steps = nullptr;  // the steps [first, end) of a list
    std::size_t first = 0;
    std::size_t end = 0;
  };
  std::vector<Entry> entries_;
  std::set<std::string> held_places_;
};

class TreeMoves {
 public:
  explicit TreeMoves(platform::Env& env) : env_(env), lookup_(env) {}

  // From now on every change made here is noted in `log`, with how to put
  // it back; none: nothing is noted.
  void keep_undo(UndoLog* log) { undo_ = log; }

  platform::Env& env() const { return env_; }

  // Where the manifest path `relative` stands below `root` (an installation root's path).
  std::expected<LocatedPath, LookupFailure> locate(const std::string& root, std::string_view relative) {
    return lookup_.locate(root, relative);
  }

  // The same for a manifest path that has still to pass the manifest path
  // rules (its code when it does not); a name found twice in one folder by
  // letter case alone gives `ambiguous`.
  std::expected<LocatedPath, UpdateError> locate_entry(const std::string& root, std::string_view relative,
                                                       UpdateError ambiguous);

  // The folders missing on the way to `path` (a path below `root`, as
  // located) are created with the spelling the path gives. A link or a file
  // where a folder must be fails (ELOOP, ENOTDIR): nothing is created
  // through a link. Each folder made goes again on the undo while it is
  // empty; one that stays is held.
  platform::IoResult<void> make_parents(const std::string& root, const std::string& path);

  // One rename onto a target found absent; it never replaces anything.
  // Not noted: the caller notes how it goes back (a step of its list).
  platform::IoResult<void> move(const std::string& from, const std::string& to);
  // Puts back a move: the entry at `to` goes back to `from`, where it was
  // taken from. Something at `from` that the step did not put there (the
  // game's write) stands: Stands, and the entry stays at `to` for the
  // caller to deal with. Otherwise a failure is Held, and `to` is held in
  // `log`, whose held places are not the game's.
  PutBack move_back(const std::string& to, const std::string& from, UndoLog& log);
  // A replacing rename (the installed manifest's swap back).
  platform::IoResult<void> replace(const std::string& from, const std::string& to);
  platform::IoResult<void> remove_file(const std::string& path);
  // Files removed on a few threads; on a failure, any of them may be gone
  // or left, as a run stopped part way leaves them.
  std::expected<void, UpdateError> remove_files(const std::vector<std::string>& paths);
  // An empty folder removed; put back as an empty folder with the mode it
  // had (a folder of the log).
  platform::IoResult<void> remove_directory(const std::string& path);
  // An entry was made at `path` by other means (a copy, a link).
  void created(const std::string& path);
  // Takes away the file this step made at `path` while it still holds what
  // was made (`made`): Back, also when nothing is there any more. Anything
  // else there by then (the game's write, in the file or over it) is left
  // alone: Stands. A failure: Held, and the place is held in `log`.
  PutBack remove_made(const std::string& path, const FileStamp& made, UndoLog& log);

  // Flushes every folder changed since the last flush.
  std::expected<void, UpdateError> flush();

 private:
  void gone(const std::string& path);

  void note_folder(UndoLog::Undo undo) {
    if (undo_ != nullptr) undo_->add(UndoLog::Kind::Folder, std::move(undo));
  }

  platform::Env& env_;
  CaseLookup lookup_;
  std::set<std::string> changed_;
  UndoLog* undo_ = nullptr;
};

// Whether anything stands at `path` (the path itself: a link counts, even
// one that leads nowhere). A failure other than "missing":
// INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<bool, UpdateError> entry_present(const std::string& path, platform::Env& env);

// `path` is a regular file itself (not a link to one) holding the content.
// A metadata, open or read failure: INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::expected<bool, UpdateError> regular_file_matches(const std::string& path, const Sha256Digest& sha256,
                                                      std::uint64_t sizeBytes, platform::Env& env);

}  // namespace kestrune::update
