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

// A regular file as a step saw it: the same inode with the same size and
// last content change still holds what the step read or made, and need not
// be read again; nothing touched it at all (a write, a rename, a mode) when
// its last change is the same too.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileStamp of(const platform::FileInfo& info) {
    return {info.device, info.inode, info.size, info.modified_ns, info.changed_ns};
  }
  bool same_content(const platform::FileInfo& info) const {
    return info.kind == platform::FileKind::Regular && info.device == device && info.inode == inode &&
           info.size == size && info.modified_ns == modified_ns;
  }
  bool untouched(const platform::FileInfo& info) const {
    return same_content(info) && info.changed_ns == changed_ns;
  }
};

// What a step has changed so far, to be put back in reverse order when the
// step fails half-way: the installation then stands where it stood before
// the step, not on a mix of two releases. Each entry undoes one change and
// answers whether it could. The first that cannot (its place taken
// meanwhile, a disk gone) ends the undo: what is left is then exactly what
// a step stopped at that change would have left, from which a call run
// again carries on. Going on past it could leave what no step ever leaves
// (a note of a move taken away while the move stays).
class UndoLog {
 public:
  using Undo = std::function<bool()>;
  // Puts back step `i` of a list; whether it went back.
  using StepUndo = std::function<bool(std::size_t i)>;

  void add(Undo undo) { entries_.push_back(Entry{std::move(undo), nullptr, 0, 0}); }
  // Step `i` of the list that `steps` puts back (which must outlive the
  // log's use). The steps of one list done one after the other with no
  // other change between them share one entry: a long list costs no more
  // than one change.
  void add_step(const StepUndo& steps, std::size_t i);
  bool empty() const { return entries_.empty(); }

  // Puts back everything in reverse order, up to the first change that
  // cannot go back, and forgets it; whether every change went back.
  bool undo();
  // Forgets everything: the step has finished.
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Undo undo;                        // one change, or
    const StepUndo* steps = nullptr;  // the steps [first, end) of a list
    std::size_t first = 0;
    std::size_t end = 0;
  };
  std::vector<Entry> entries_;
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
  // through a link.
  platform::IoResult<void> make_parents(const std::string& root, const std::string& path);

  // One rename onto a target found absent; it never replaces anything.
  // Put back by the same rename the other way; a step of a list is put
  // back as that step instead (`noted` false).
  platform::IoResult<void> move(const std::string& from, const std::string& to, bool noted = true);
  // A replacing rename (the installed manifest's swap back).
  platform::IoResult<void> replace(const std::string& from, const std::string& to);
  platform::IoResult<void> remove_file(const std::string& path);
  // Files removed on a few threads; on a failure, any of them may be gone
  // or left, as a run stopped part way leaves them.
  std::expected<void, UpdateError> remove_files(const std::vector<std::string>& paths);
  // An empty folder removed; put back as an empty folder with the mode it
  // had.
  platform::IoResult<void> remove_directory(const std::string& path);
  // An entry was made at `path` by other means (a copy, a link).
  void created(const std::string& path);
  // Takes away the file this step made at `path` while it still holds what
  // was made (`made`); anything else there by then is left alone. Whether
  // nothing of it is left there.
  bool remove_made(const std::string& path, const FileStamp& made);

  // Flushes every folder changed since the last flush.
  std::expected<void, UpdateError> flush();

 private:
  void gone(const std::string& path);

  void note(UndoLog::Undo undo) {
    if (undo_ != nullptr) undo_->add(std::move(undo));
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
