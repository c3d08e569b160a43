/*
 * Changes the installation's folders in steps that can be flushed and taken back. After a
 * successful change, TreeMoves tells the path lookup through gone or created and remembers the
 * containing folder, which flush syncs later. Making and removing folders also notes how to
 * reverse the step, while move and replace note nothing themselves. UndoLog runs its entries from
 * last to first; an entry ends as Back, as Stands (something else now has the place) or as Held
 * (it could not be reversed), and held places influence how the entries run after it judge their
 * own failures.
 */
#include "update/tree_moves.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "installation/manifest_path.h"
#include "platform/path_components.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"

namespace kestrune::update {

// Works from a listing taken up front, so a file that vanishes meanwhile counts as removed.
// Another failure stops at once and leaves the remaining names; an empty prefix matches each name
// in the folder.
std::expected<void, UpdateError> remove_files_named(const std::string& folder, std::string_view prefix,
                                                    platform::Env& env) {
  auto names = env.files().list_directory(folder);
  if (!names) return std::unexpected(InstallationError::FilesystemUnavailable);
  for (const auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    if (auto removed = env.files().remove_file(platform::join_path(folder, name));
        !removed && !removed.error().not_found()) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  return {};
}

std::expected<void, UpdateError> sync_directories(const std::set<std::string>& folders, bool gone_ok,
                                                  platform::Env& env) {
  // first_failure asks by index, which a set does not offer. The views point into `folders`, which
  // outlives the call.
  const std::vector<std::string_view> list(folders.begin(), folders.end());
  const auto failure = first_failure(list.size(), [&](std::size_t i) -> std::optional<UpdateError> {
    auto synced = env.files().sync_directory(std::string(list[i]));
    if (synced || (gone_ok && synced.error().not_found())) return std::nullopt;
    return InstallationError::FilesystemUnavailable;
  });
  if (failure) return std::unexpected(failure->second);
  return {};
}

// Uses lstat, so a link counts as present even if its target is missing. A failure other than "not
// found" is an error, never "absent".
std::expected<bool, UpdateError> entry_present(const std::string& path, platform::Env& env) {
  auto info = env.files().lstat(path);
  if (info) return true;
  if (info.error().not_found()) return false;
  return std::unexpected(InstallationError::FilesystemUnavailable);
}

// A missing file is an error here, not a mismatch. Kind and size are compared first, so the
// content is checked only when both agree, and a link is a mismatch without being followed.
std::expected<bool, UpdateError> regular_file_matches(const std::string& path, const Sha256Digest& sha256,
                                                      std::uint64_t sizeBytes, platform::Env& env) {
  auto info = env.files().lstat(path);
  if (!info) return std::unexpected(InstallationError::FilesystemUnavailable);
  if (info->kind != platform::FileKind::Regular || info->size != sizeBytes) return false;
  return file_matches_entry(path, sha256, sizeBytes, env);
}

// Joins neighbouring steps into one half-open range: steps 4 and 5 of the same `steps` become
// first 4, end 6. Another entry in between starts a new range, which keeps the reverse order
// exact. Only the address of `steps` is kept, so it must live until the undo.
void UndoLog::add_step(const StepUndo& steps, std::size_t i) {
  if (!entries_.empty()) {
    Entry& last = entries_.back();
    if (last.steps == &steps && last.end == i) {
      last.end = i + 1;
      return;
    }
  }
  entries_.push_back(Entry{Kind::Change, nullptr, &steps, i, i + 1});
}

// In sorted order, the places below a folder start at the first one not less than "folder/". The
// slash keeps out the folder itself and neighbours such as "/r/mods" for "/r/mod".
bool UndoLog::holds_below(const std::string& folder) const {
  const std::string prefix = folder + "/";
  const auto it = held_places_.lower_bound(prefix);
  return it != held_places_.end() && it->starts_with(prefix);
}

// A position past the end appends.
void UndoLog::insert(std::size_t at, Kind kind, Undo undo) {
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(at, entries_.size())),
                  Entry{kind, std::move(undo), nullptr, 0, 0});
}

bool UndoLog::undo() {
  // An undo that throws counts as Held, so one failure does not keep the other entries from being
  // tried.
  const auto put_back = [](const auto& undo, auto... i) {
    try {
      return undo(i...);
    } catch (...) {
      return PutBack::Held;
    }
  };
  // Whether a change after the entry at hand stays: the entries of kind
  // Whole before it stay too, and so does everything before them.
  bool held = false;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& entry = *it;
    if (entry.steps != nullptr) {
      for (; entry.end > entry.first; --entry.end) {
        if (put_back(*entry.steps, entry.end - 1) == PutBack::Held) held = true;
      }
      continue;
    }
    // With Whole A, Change B, Change C in the log and C held, B is still tried, but A is left as
    // it is and the result is false.
    if (entry.kind == Kind::Whole && held) break;
    const PutBack back = put_back(entry.undo);
    if (back != PutBack::Held) continue;
    if (entry.kind == Kind::Whole || entry.kind == Kind::Last) {
      held = true;
      break;
    }
    // A held entry of a remaining kind does not count against the result.
    if (entry.kind == Kind::Change) held = true;
  }
  clear();
  return !held;
}

std::expected<LocatedPath, UpdateError> TreeMoves::locate_entry(const std::string& root, std::string_view relative,
                                                                UpdateError ambiguous) {
  // Refuses a bad path before the lookup sees it. The joined path itself is not used, since the
  // lookup returns where the entry stands.
  if (auto joined = installation::safe_join(root, relative); !joined) return std::unexpected(joined.error());
  auto located = lookup_.locate(root, relative);
  if (!located) return std::unexpected(lookup_error(located.error(), ambiguous));
  return std::move(*located);
}

// Makes the missing folders above `path`, not its last component: for "/r/a/b/c.pak" under "/r"
// these are a and b. If a later folder fails, those already made stay, with their undo noted.
platform::IoResult<void> TreeMoves::make_parents(const std::string& root, const std::string& path) {
  platform::FileSystem& fs = env_.files();
  const auto below = platform::components_below(root, path);
  if (!below) return std::unexpected(platform::IoError{EINVAL, "not below the root: " + path});
  std::string current = root;
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    std::string next = platform::join_path(current, (*below)[i]);
    auto info = fs.lstat(next);
    if (info) {
      if (info->kind == platform::FileKind::Symlink) {
        return std::unexpected(platform::IoError{ELOOP, "a link where a folder must be: " + next});
      }
      if (info->kind != platform::FileKind::Directory) {
        return std::unexpected(platform::IoError{ENOTDIR, "not a folder: " + next});
      }
    } else if (!info.error().not_found()) {
      return std::unexpected(std::move(info.error()));
    } else {
      if (auto made = fs.create_directory(next); !made) return made;
      created(next);
      // `next` is copied into the undo because it is moved from below. The undo also uses this
      // object, which must still exist when it runs.
      note_folder([this, next, log = undo_] {
        if (auto removed = env_.files().remove_directory(next); !removed && !removed.error().not_found()) {
          // Kept full by what the game wrote in it meanwhile, and nothing of
          // the step's: the folder stays with the game's write.
          if ((removed.error().code == ENOTEMPTY || removed.error().code == EEXIST) && !log->holds_below(next)) {
            return PutBack::Stands;
          }
          // Lets the folder above judge rightly: if /r/a/b is held, /r/a is not empty because of
          // the step itself and is held too, not left as the game's.
          log->hold(next);
          return PutBack::Held;
        }
        gone(next);
        return PutBack::Back;
      });
    }
    current = std::move(next);
  }
  return {};
}

void TreeMoves::gone(const std::string& path) {
  lookup_.removed(path);
  // An entry's coming or going changes the folder that contains it, so that folder is what needs
  // the flush.
  changed_.insert(platform::containing_directory(path));
}

void TreeMoves::created(const std::string& path) {
  lookup_.created(path);
  changed_.insert(platform::containing_directory(path));
}

// Removes a file the step made, but only while its stamp is unchanged; a file altered since then
// stands. One already gone counts as put back.
PutBack TreeMoves::remove_made(const std::string& path, const FileStamp& made, UndoLog& log) {
  auto info = env_.files().lstat(path);
  if (!info) {
    if (info.error().not_found()) return PutBack::Back;
    log.hold(path);
    return PutBack::Held;
  }
  if (!made.unchanged(*info)) return PutBack::Stands;
  if (!env_.files().remove_file(path)) {
    log.hold(path);
    return PutBack::Held;
  }
  gone(path);
  return PutBack::Back;
}

platform::IoResult<void> TreeMoves::move(const std::string& from, const std::string& to) {
  if (auto moved = env_.files().rename_no_replace(from, to); !moved) return moved;
  gone(from);
  created(to);
  return {};
}

// The reverse of move, with its arguments in the order of the way back: the entry goes from `to`
// to `from`. It never replaces what stands at `from`.
PutBack TreeMoves::move_back(const std::string& to, const std::string& from, UndoLog& log) {
  auto moved = env_.files().rename_no_replace(to, from);
  if (moved) {
    gone(to);
    created(from);
    return PutBack::Back;
  }
  if (moved.error().already_exists() && !log.holds(from)) return PutBack::Stands;
  if (moved.error().code == ENOTDIR) {
    // Something not a folder stands on the way (the game saved a file
    // where a folder of the path was): it stands, unless it is the step's.
    for (std::string folder = platform::containing_directory(from); !folder.empty() && folder != "/";
         folder = platform::containing_directory(folder)) {
      auto info = env_.files().lstat(folder);
      // Folders that cannot be looked at are passed over on the way up. If /r/a became a file,
      // /r/a/b fails, and /r/a is the first entry that decides.
      if (!info) continue;
      if (info->kind != platform::FileKind::Directory && !log.holds(folder)) return PutBack::Stands;
      break;
    }
  }
  log.hold(to);
  return PutBack::Held;
}

platform::IoResult<void> TreeMoves::replace(const std::string& from, const std::string& to) {
  if (auto moved = env_.files().rename(from, to); !moved) return moved;
  gone(from);
  created(to);
  return {};
}

platform::IoResult<void> TreeMoves::remove_file(const std::string& path) {
  if (auto removed = env_.files().remove_file(path); !removed) return removed;
  gone(path);
  return {};
}

std::expected<void, UpdateError> TreeMoves::remove_files(const std::vector<std::string>& paths) {
  // One char per path, not vector<bool>, whose packed bits could not be set from several threads
  // at once.
  std::vector<char> removed(paths.size(), 0);
  const auto failure = first_failure(paths.size(), [&](std::size_t i) -> std::optional<UpdateError> {
    if (!env_.files().remove_file(paths[i])) return InstallationError::FilesystemUnavailable;
    removed[i] = 1;
    return std::nullopt;
  });
  // The lookup learns of each removal on this thread alone.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Done before a failure is returned, so the lookup and the flush know of the files that did
    // go.
    if (removed[i] != 0) gone(paths[i]);
  }
  if (failure) return std::unexpected(failure->second);
  return {};
}

platform::IoResult<void> TreeMoves::remove_directory(const std::string& path) {
  // Read before the removal, as the mode is lost with the folder. If this fails, the folder is
  // still removed, and the undo makes it without restoring a mode.
  const auto info = env_.files().lstat(path);
  if (auto removed = env_.files().remove_directory(path); !removed) return removed;
  gone(path);
  note_folder([this, path, mode = info ? std::optional<std::uint32_t>(info->mode) : std::nullopt] {
    if (!env_.files().create_directory(path)) return PutBack::Held;
    created(path);
    if (mode && !env_.files().set_mode(platform::containing_directory(path), path, *mode)) return PutBack::Held;
    return PutBack::Back;
  });
  return {};
}

std::expected<void, UpdateError> TreeMoves::flush() {
  // A folder removed since it changed has nothing left to flush.
  if (auto synced = sync_directories(changed_, /*gone_ok=*/true, env_); !synced) return synced;
  // Reached only after a full success; a failed flush keeps the whole set for the next call.
  changed_.clear();
  return {};
}

}  // namespace kestrune::update
