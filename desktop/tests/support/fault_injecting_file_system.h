// A file system that passes every call to a real one until told to fail:
// the k-th mutating operation fails once (and a later one too, when told),
// or the process "crashes" after the k-th mutating operation (every later
// call, reads included, fails as if the process had died), or chosen
// operations on chosen paths fail with a chosen errno (EACCES, ENOSPC,
// EXDEV...). Tests run as root, so failures are injected here rather than
// provoked with permissions.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "support/fs_op.h"

namespace kestrune::testing {

class FaultInjectingFileSystem final : public platform::FileSystem {
 public:
  // Decides whether one call fails: the errno to fail with, or 0.
  using Rule = std::function<int(FsOp op, std::string_view path)>;

  explicit FaultInjectingFileSystem(platform::FileSystem& base = platform::posix_file_system());

  // The k-th mutating operation (counted from 1) fails with `code`, once.
  // Each call adds one such failure to those told before: a run may fail
  // at a first call and again at a later one (the putting back of what the
  // first failure left half done).
  void fail_mutation(std::uint64_t k, int code = 5 /* EIO */);
  // After the k-th mutating operation succeeds, every later call fails.
  void crash_after(std::uint64_t k);
  // Calls for which the rule answers an errno fail with it.
  void add_rule(Rule rule);
  void clear_rules();
  // Shorthand: `op` on any path containing `fragment` fails with `code`.
  void fail_on(FsOp op, std::string fragment, int code);

  // Metadata of every path containing `fragment` shows it on the volume
  // `device` (a mount point inside a tree, without mounting anything): on
  // a mount of that volume's own where the disk tells mounts, unless
  // report_mount says otherwise.
  void report_device(std::string fragment, std::uint64_t device);
  // Metadata of every path containing `fragment`, and of files opened at
  // such a path (ReadableFile::info), shows it on the mount `mount` (a bind
  // mount inside a tree: the same device, another mount), or with the
  // immutable and append-only flags as given. Only what is reported
  // changes, and check_entry_removable, which refuses (EPERM) an entry
  // reported immutable or append-only, or held by a folder reported so, as
  // the disk refuses for the flags it reports; the calls themselves go to
  // the disk as before (fail_on refuses them).
  void report_mount(std::string fragment, std::uint64_t mount);
  void report_flags(std::string fragment, bool immutable, bool append_only);
  // mount_spans_devices of every path containing `fragment` answers
  // `spans` (an overlay: true), whatever the disk answers.
  void report_spans_devices(std::string fragment, bool spans);

  // Called before and after every operation of this file system and of
  // its open files (with `after` false, then true), whether the operation
  // fails or not, with the path a rule sees ("from -> to" for a rename or a
  // link). A test acts there as another process would at that moment: what
  // it does goes to the disk directly, is neither counted nor judged by
  // the rules, and never calls this file system. Hooks run outside the
  // file system's lock, in the order they were added.
  using CallHook = std::function<void(FsOp op, std::string_view path, bool after)>;
  void on_call(CallHook hook);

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
  platform::IoResult<void> set_mode(const std::string& base, const std::string& path, std::uint32_t mode) override;
  platform::IoResult<void> check_folder_writable(const std::string& path) override;
  platform::IoResult<void> check_entry_removable(const std::string& path) override;
  platform::IoResult<void> check_folder_renamable(const std::string& path) override;
  platform::IoResult<bool> mount_spans_devices(const std::string& path) override;
  platform::IoResult<std::unique_ptr<platform::HeldLock>> lock(const std::string& path, platform::LockTarget target,
                                                               platform::LockWait wait) override;

  // Called before each operation by this file system and its open files:
  // an error when the call must fail, else none (and a mutating call is
  // counted).
  std::optional<platform::IoError> before(FsOp op, const std::string& path);
  // Tells the hooks of on_call about one operation.
  void notify(FsOp op, std::string_view path, bool after) const;

  // `info` of `path` as reported: with the volumes of report_device when
  // `with_device`, and the mounts and flags of report_mount and report_flags.
  platform::IoResult<platform::FileInfo> reported(const std::string& path,
                                                  platform::IoResult<platform::FileInfo> info,
                                                  bool with_device = true) const;
  // One operation on `path` (made by `call`): the hooks around it, the
  // faults before it. Used by this file system and its open files alone.
  template <typename Call>
  auto run(FsOp op, const std::string& path, Call call) -> decltype(call());

 private:
  platform::FileSystem& base_;
  mutable std::mutex mutex_;
  std::uint64_t mutations_ = 0;
  std::vector<std::pair<std::uint64_t, int>> fail_at_;  // the mutation, its errno
  std::uint64_t crash_after_ = 0;
  bool crashed_ = false;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::uint64_t>> devices_;
  std::vector<std::pair<std::string, std::uint64_t>> mounts_;
  struct Flags {
    std::string fragment;
    bool immutable;
    bool append_only;
  };
  std::vector<Flags> flags_;
  std::vector<std::pair<std::string, bool>> spans_;
  std::vector<CallHook> hooks_;
  std::vector<std::string> journal_;
};

}  // namespace kestrune::testing
