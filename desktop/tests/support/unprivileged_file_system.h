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
// on a folder moved into another one; ownership to change a mode; and a hard
// link to another account's file only when it may read and write it. ACLs,
// sticky folders and capabilities are not modelled.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace kestrune::testing {

class UnprivilegedFileSystem final : public platform::FileSystem {
 public:
  explicit UnprivilegedFileSystem(platform::FileSystem& base = platform::posix_file_system());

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
  platform::IoResult<void> set_mode(const std::string& path, std::uint32_t mode) override;
  platform::IoResult<void> check_folder_writable(const std::string& path) override;
  platform::IoResult<void> check_entry_removable(const std::string& path) override;
  platform::IoResult<std::unique_ptr<platform::HeldLock>> lock(const std::string& path, platform::LockTarget target,
                                                               platform::LockWait wait) override;

  // Making, renaming or removing the entry `path` in its folder (an open
  // file's new name is judged so too).
  std::optional<platform::IoError> may_change_in_folder(const std::string& path) const;

 private:
  // Permission bits asked of an entry.
  enum Want : int { Read = 4, Write = 2, Search = 1 };

  // Search on every folder on the way to `path`; none when allowed (or when
  // the way is not there: the real call then fails as it would).
  std::optional<platform::IoError> search_to(const std::string& path) const;
  // `want` of the entry at `path` itself (links followed with `follow`),
  // after search_to; none when allowed or when nothing is there.
  std::optional<platform::IoError> may(const std::string& path, int want, bool follow) const;
  // Renaming `from` to `to`.
  std::optional<platform::IoError> may_rename(const std::string& from, const std::string& to) const;
  bool allowed(uid_t owner, gid_t group, unsigned mode, int want) const;

  platform::FileSystem& base_;
  uid_t uid_;
  std::vector<gid_t> groups_;
};

}  // namespace kestrune::testing
