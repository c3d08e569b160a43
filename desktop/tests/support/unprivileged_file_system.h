// The real disk as an ordinary account meets it: every call is judged as the
// system judges this process's own user and groups, but without the
// super-user's exemption from permissions. Tests run as root, where nothing
// is ever refused; behind this file system, a file or folder made another
// account's (chown) or denied by its mode (chmod) refuses what it would
// refuse a user, before the real call is made, with EACCES or EPERM.
//
// What a user meets is judged, as the system does: search permission on
// every folder on the way; read on a file opened or a folder listed; write
// and search on the folder where an entry is made, renamed or removed; write
// on a folder moved into another one; ownership to change a mode; a hard
// link to another account's file only when it may read and write it; and
// the sticky bit of a folder (S_ISVTX, as /tmp has), which keeps an entry
// from being renamed, removed or replaced there by anyone but the entry's
// or the folder's owner (EPERM). ACLs and capabilities are not modelled.
//
// Obstacles the system raises but the tests cannot make as root, or not
// inside a container (a flag set with chattr, a bind mount, a sandbox that
// filters a system call, another program writing a file), come from an
// obstacles file: a JSON object, read again at the first call after it
// changed (its size, times or inode: write it whole under a new name and
// rename it into place, as write_obstacles does), and no obstacles while it
// is missing or empty. Every member is optional:
//
//   {
//     "immutable":  [{"path": "/abs/dest/game.exe", "reported": true}],
//     "appendOnly": [{"path": "/abs/dest/data", "reported": false,
//                     "activateOn": {"op": "rename", "pathContains": "/data/zz.bin"}}],
//     "mounts":     [{"path": "/abs/dest/data", "reported": true}],
//     "filterNewerAccess": true,
//     "rewrites": [{"path": "/abs/dest/save.dat", "content": "the game's own write",
//                   "how": "held",
//                   "trigger": {"op": "rename_no_replace", "pathContains": "save.dat",
//                               "nth": 1, "when": "before"}}]
//   }
//
// - "immutable", "appendOnly": the entry at exactly that path carries the
//   flag (chattr +i, +a). With "reported" (true when left out), lstat, stat
//   and the open file's info() show it, so a check made beforehand can see
//   it; without, only the calls meet it. Either way, the calls the system
//   refuses for such an entry fail with EPERM. Immutable: renaming it or
//   over it, removing it, opening it for writing, changing its mode,
//   linking to it, and for a folder adding, renaming or removing an entry
//   in it (check_folder_writable refuses it too). Append-only: renaming or
//   removing it, opening it for writing other than by appending, changing
//   its mode, linking to it, and for a folder renaming or removing an
//   entry out of it or replacing one in it (adding one is allowed).
// - "mounts": a bind mount at that path: the same device, another mount.
//   With "reported" (true when left out), lstat and stat show the path and
//   everything below it on a mount of its own (a fixed id made from the
//   path); without, on the mount the disk tells. A rename or a link from
//   one side of the mount point to the other fails with EXDEV (the side of
//   a renamed entry is its folder's, that of a linked file the file's);
//   renaming, removing or replacing the mount point itself fails with
//   EBUSY.
// - "filterNewerAccess": check_folder_writable and check_entry_removable,
//   once judged as the account, ask a real disk whose newer access call
//   (faccessat2) a filter refuses with EPERM, as some sandboxes do: the
//   disk's fallback to the older call is what answers.
// - "rewrites": another program writes `content` into the file at `path`
//   once, when its trigger comes. "held": the file is opened for writing
//   when the rule is read, and held open; the trigger empties it and
//   writes through that descriptor, so the text lands in the file that was
//   at `path` then, wherever it has been renamed since. "replace": the
//   trigger writes a new file beside `path` and renames it over `path`.
//   "die": nothing is written; the process is killed at the trigger (it
//   ends at once with status 137, as SIGKILL would leave it), so a test
//   stops a step at an exact call.
// - A trigger: "op" names a call (support/fs_op.h: "lstat", "stat",
//   "open_writable", "open_readable", "append", "sync", "close", "read" (a
//   read or the info() of an open file), "rename", "rename_no_replace",
//   "link", "copy", "remove_file", "read_link", "create_symlink",
//   "create_directory", "remove_directory", "list_directory",
//   "sync_directory", "set_read_only" (set_mode too, by path or of an
//   open file), "check_folder_writable" (check_entry_removable too),
//   "check_folder_renamable", "mount_spans_devices", "lock");
//   "pathContains" a piece of the path the call is given ("from -> to" for
//   a rename or a link by path; the new name for an open file's link_to;
//   the target's path for a copy), all paths when left out; "nth" (1 when
//   left out) which matching call, counted from when the rule was read;
//   "when" ("before" when left out) whether the rewrite comes before the
//   call is judged and made, or after it returned. An obstacle with
//   "activateOn" (a trigger too) applies only from that call on: "before"
//   it, that call included, or "after" it.
//
// A rule that stays the same when the file is rewritten keeps its count,
// whether it has fired or come into force, and its held file; a new or
// changed rule starts afresh. Each time a rewrite fires or an obstacle
// comes into force, a line is appended to the file named as the obstacles
// file with ".fired" added:
//   "held <path>: before rename_no_replace <from> -> <to>"
//   "active immutable <path>: after remove_file <path>"
// (the rewrite's "how", "died" for a death, or "active" and the name of the
// obstacle's list; its path; the call of the trigger). A held file that
// could not be opened gives
// "unopened <path>: <error>", a replace that failed "failed <path>:
// <error>"; neither fires.
//
// A malformed obstacles file ends the process with a message on standard
// error: a test's mistake is never taken for no obstacles.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/fs_op.h"

namespace kestrune::testing {

// The environment variable that names the obstacles file of the
// unprivileged driver (kestrune-cmd-unprivileged). The driver also takes
// KESTRUNE_TEST_FILTERED_CALLS (support/call_filter.h): the system calls a
// real filter answers with an error from its first instruction on, so that
// a sandbox's refusal meets start-up too.
inline constexpr char kObstaclesVariable[] = "KESTRUNE_TEST_OBSTACLES";

class UnprivilegedFileSystem final : public platform::FileSystem {
 public:
  explicit UnprivilegedFileSystem(platform::FileSystem& base = platform::posix_file_system());
  // With the obstacles of the file at `obstacles_file` (an absolute path).
  explicit UnprivilegedFileSystem(std::string obstacles_file,
                                  platform::FileSystem& base = platform::posix_file_system());
  ~UnprivilegedFileSystem() override;
  UnprivilegedFileSystem(const UnprivilegedFileSystem&) = delete;
  UnprivilegedFileSystem& operator=(const UnprivilegedFileSystem&) = delete;

  platform::IoResult<platform::FileInfo> lstat(const std::string& path) override;
  platform::IoResult<platform::FileInfo> stat(const std::string& path) override;
  platform::IoResult<std::unique_ptr<platform::WritableFile>> open_writable(const std::string& path,
                                                                            platform::WriteMode mode) override;
  platform::IoResult<std::unique_ptr<platform::ReadableFile>> open_readable(const std::string& path,
                                                                            bool follow_links) override;
  platform::IoResult<void> rename(const std::string& from, const std::string& to) override;
  platform::IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override;
  platform::IoResult<void> link(const std::string& existing, const std::string& new_path) override;
  platform::IoResult<void> remove_file(const std::string& path) override;
  platform::IoResult<std::string> read_link(const std::string& path) override;
  platform::IoResult<void> create_symlink(const std::string& target, const std::string& path) override;
  platform::IoResult<void> create_directory(const std::string& path) override;
  platform::IoResult<void> remove_directory(const std::string& path) override;
  platform::IoResult<std::vector<std::string>> list_directory(const std::string& path) override;
  platform::IoResult<void> sync_directory(const std::string& path) override;
  platform::IoResult<void> set_read_only(const std::string& path, bool read_only) override;
  platform::IoResult<void> set_mode(const std::string& base, const std::string& path, std::uint32_t mode) override;
  platform::IoResult<void> check_folder_writable(const std::string& path) override;
  platform::IoResult<void> check_entry_removable(const std::string& path) override;
  platform::IoResult<void> check_folder_renamable(const std::string& path) override;
  platform::IoResult<bool> mount_spans_devices(const std::string& path) override;
  platform::IoResult<std::unique_ptr<platform::HeldLock>> lock(const std::string& path, platform::LockTarget target,
                                                               platform::LockWait wait) override;

  // Making, renaming or removing the entry `path` in its folder (an open
  // file's new name is judged so too).
  std::optional<platform::IoError> may_change_in_folder(const std::string& path) const;

 private:
  class Obstacles;
  class Call;
  class JudgedReadableFile;
  class JudgedWritableFile;

  // Permission bits asked of an entry.
  enum Want : int { Read = 4, Write = 2, Search = 1 };

  // Search on every folder on the way to `path`; none when allowed (or when
  // the way is not there: the real call then fails as it would).
  std::optional<platform::IoError> search_to(const std::string& path) const;
  // `want` of the entry at `path` itself (links followed with `follow`),
  // after search_to; none when allowed or when nothing is there. Write of
  // an immutable entry is refused (EPERM).
  std::optional<platform::IoError> may(const std::string& path, int want, bool follow) const;
  // Taking the entry `path` out of its folder (renaming or removing it, or
  // replacing it): may_change_in_folder, then what keeps an entry in a
  // folder: an append-only folder, the sticky bit, an immutable or
  // append-only entry, a mount point.
  std::optional<platform::IoError> may_take_out(const std::string& path) const;
  // Renaming `from` to `to`; `replacing` when an entry at `to` would go.
  std::optional<platform::IoError> may_rename(const std::string& from, const std::string& to, bool replacing) const;
  // A new name `new_path` for the file at `existing` (the file the path
  // names, on the mount of `existing` itself).
  std::optional<platform::IoError> may_link(const std::string& existing, const std::string& new_path) const;
  // Changing the mode of `path`: its owner only, and not when flagged.
  std::optional<platform::IoError> may_change_mode(const std::string& path) const;
  // Changing the mode of a file open for writing, owned by `owner` when it
  // was opened (this account, for a file it made), opened at `path`: its
  // owner only, and not when flagged.
  std::optional<platform::IoError> may_change_mode_of(uid_t owner, const std::string& path) const;
  bool allowed(uid_t owner, gid_t group, unsigned mode, int want) const;
  // `info` of `path` with the flags and the mount the obstacles report.
  platform::IoResult<platform::FileInfo> reported(const std::string& path,
                                                  platform::IoResult<platform::FileInfo> info) const;
  // Where the folder questions go: the base, or the disk whose newer
  // access call is filtered.
  platform::FileSystem& asked() const;

  platform::FileSystem& base_;
  uid_t uid_;
  std::vector<gid_t> groups_;
  std::unique_ptr<Obstacles> obstacles_;  // none without an obstacles file
};

}  // namespace kestrune::testing
