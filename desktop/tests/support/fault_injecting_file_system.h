// A file system that passes every call to a real one until told to fail:
// the k-th mutating operation fails once, or the process "crashes" after the
// k-th mutating operation (every later call, reads included, fails as if
// the process had died), or chosen operations on chosen paths fail with a
// chosen errno (EACCES, ENOSPC, EXDEV...). Tests run as root, so failures
// are injected here rather than provoked with permissions.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace kestrune::testing {

enum class FsOp : std::uint8_t {
  Lstat,
  Stat,
  OpenWritable,
  OpenReadable,
  Append,  // a write through an open file
  Sync,    // a flush of an open file
  Close,
  Read,
  Rename,
  RenameNoReplace,
  Link,
  Copy,  // a whole file written from an open file
  RemoveFile,
  ReadLink,
  CreateSymlink,
  CreateDirectory,
  RemoveDirectory,
  ListDirectory,
  SyncDirectory,
  SetReadOnly,
  CheckWritable,  // a question about a folder's permissions: nothing changes
  Lock,           // an advisory lock taken (the lock file it may create is ours, not the disk's content)
};

// True for operations that change what is on disk (and so count towards
// the k of fail_mutation and crash_after).
bool is_mutation(FsOp op);

class FaultInjectingFileSystem final : public platform::FileSystem {
 public:
  // Decides whether one call fails: the errno to fail with, or 0.
  using Rule = std::function<int(FsOp op, std::string_view path)>;

  explicit FaultInjectingFileSystem(platform::FileSystem& base = platform::posix_file_system());

  // The k-th mutating operation (counted from 1) fails with `code`, once.
  void fail_mutation(std::uint64_t k, int code = 5 /* EIO */);
  // After the k-th mutating operation succeeds, every later call fails.
  void crash_after(std::uint64_t k);
  // Calls for which the rule answers an errno fail with it.
  void add_rule(Rule rule);
  void clear_rules();
  // Shorthand: `op` on any path containing `fragment` fails with `code`.
  void fail_on(FsOp op, std::string fragment, int code);

  // Metadata of every path containing `fragment` shows it on the volume
  // `device` (a mount point inside a tree, without mounting anything).
  void report_device(std::string fragment, std::uint64_t device);

  std::uint64_t mutations() const;
  // Every mutating call made so far, in order, as "op path".
  std::vector<std::string> journal() const;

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

  // Called before each operation by this file system and its open files:
  // an error when the call must fail, else none (and a mutating call is
  // counted).
  std::optional<platform::IoError> before(FsOp op, const std::string& path);

 private:
  platform::IoResult<platform::FileInfo> reported(const std::string& path,
                                                  platform::IoResult<platform::FileInfo> info) const;

  platform::FileSystem& base_;
  mutable std::mutex mutex_;
  std::uint64_t mutations_ = 0;
  std::uint64_t fail_at_ = 0;
  int fail_code_ = 0;
  std::uint64_t crash_after_ = 0;
  bool crashed_ = false;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::uint64_t>> devices_;
  std::vector<std::string> journal_;
};

}  // namespace kestrune::testing
