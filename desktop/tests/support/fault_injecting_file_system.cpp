/*
 * Wraps a real file system so that tests can make chosen operations fail, simulate a crash
 * part-way through, watch calls and change the metadata that comes back. Operations pass through
 * `run`, which tells the hooks, lets `before` refuse the call with an injected error, and
 * otherwise calls the real file system. Opened files are wrapped too and report to the same
 * object, so path operations and file operations share one mutation count, one journal and one
 * crash state. `mutex_` guards that shared state but is not held while hooks, rules or real calls
 * run.
 */
#include "support/fault_injecting_file_system.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/path_components.h"

namespace kestrune::testing {
namespace {

using platform::IoError;
using platform::IoResult;

// The mounts of the volumes report_device shows: the volume's number with
// this bit, which the kernel's mount ids never reach.
constexpr std::uint64_t kReportedVolumeMounts = std::uint64_t{1} << 62;

// `code` is an errno value, worded by `strerror`; the "injected" prefix tells a test's failure
// from a real one in a log.
IoError injected(FsOp op, const std::string& path, int code) {
  return IoError{code, "injected " + std::string(op_name(op)) + " " + path + ": " + std::strerror(code)};
}

// Operations are reported under the path the file was opened at. A later rename does not change
// `path_`, so rules and journal entries keep showing the old name.
class FaultyWritableFile final : public platform::WritableFile {
 public:
  FaultyWritableFile(FaultInjectingFileSystem& fs, std::unique_ptr<platform::WritableFile> file, std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  IoResult<void> append(std::string_view data) override {
    return fs_.run(FsOp::Append, path_, [&] { return file_->append(data); });
  }
  IoResult<void> sync() override {
    return fs_.run(FsOp::Sync, path_, [&] { return file_->sync(); });
  }
  // Goes straight to the real file: no hook, rule, mutation count or simulated crash sees this
  // call.
  IoResult<void> start_writeback() override { return file_->start_writeback(); }
  // The same operation as a change of mode by path.
  IoResult<void> set_mode(std::uint32_t mode) override {
    return fs_.run(FsOp::SetReadOnly, path_, [&] { return file_->set_mode(mode); });
  }
  // Does not use `run`, which would skip the real close whenever an error is injected and leave
  // the descriptor open. Here the real close comes first and `before` only replaces its result, so
  // the injected error wins even if the real close failed as well.
  IoResult<void> close() override {
    // The descriptor is released whatever happens, as a dying process's is.
    fs_.notify(FsOp::Close, path_, false);
    auto closed = file_->close();
    if (auto error = fs_.before(FsOp::Close, path_)) closed = std::unexpected(std::move(*error));
    fs_.notify(FsOp::Close, path_, true);
    return closed;
  }

  platform::WritableFile& inner() { return *file_; }
  const std::string& path() const { return path_; }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string path_;
};

// Holds a plain reference to the file system that opened it, as the writable wrapper does, so that
// object must outlive every file it hands out.
class FaultyReadableFile final : public platform::ReadableFile {
 public:
  FaultyReadableFile(FaultInjectingFileSystem& fs, std::unique_ptr<platform::ReadableFile> file, std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    return fs_.run(FsOp::Read, path_, [&] { return file_->read(buffer, size); });
  }
  // The open file's metadata, with the mounts and flags reported for the
  // path it was opened at.
  IoResult<platform::FileInfo> info() override {
    return fs_.run(FsOp::Read, path_, [&] { return fs_.reported(path_, file_->info(), /*with_device=*/false); });
  }
  // Reported under the new path alone, so a rule that matches the source's name does not fire
  // here, unlike `FaultInjectingFileSystem::link`, which reports both names.
  IoResult<void> link_to(const std::string& new_path) override {
    return fs_.run(FsOp::Link, new_path, [&] { return file_->link_to(new_path); });
  }
  // One operation on the target's path; the real files meet below, so the
  // copy is what the real disk would make of it.
  IoResult<void> copy_to(platform::WritableFile& to) override {
    auto* faulty = dynamic_cast<FaultyWritableFile*>(&to);
    // A target that is not one of these wrappers has no path to ask for, so the source's path
    // stands in for it in rules, hooks and the journal.
    const std::string& target = faulty != nullptr ? faulty->path() : path_;
    return fs_.run(FsOp::Copy, target, [&] { return file_->copy_to(faulty != nullptr ? faulty->inner() : to); });
  }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::string path_;
};

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(platform::FileSystem& base) : base_(base) {}

// `k` counts from 1 and from the construction of this object, not from this call: `before` raises
// the count first and compares afterwards. With k = 3 the third mutation fails and the fourth goes
// ahead; a `k` the count has already passed does not fire.
void FaultInjectingFileSystem::fail_mutation(std::uint64_t k, int code) {
  std::lock_guard lock(mutex_);
  fail_at_.emplace_back(k, code);
}

void FaultInjectingFileSystem::crash_after(std::uint64_t k) {
  std::lock_guard lock(mutex_);
  crash_after_ = k;
  // A crash is final: passing 0 later disables the limit but does not revive the file system. If
  // `k` has already been reached, say k = 3 after 5 mutations, the crash takes effect at once.
  crashed_ = crashed_ || (k != 0 && mutations_ >= k);
}

void FaultInjectingFileSystem::add_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Drops the rules only; failures set by number, the crash limit, reported metadata and hooks all
// stay.
void FaultInjectingFileSystem::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// The fragment may match anywhere in the path. Renames and links by path are reported as "from ->
// to", so either name can trigger the rule.
void FaultInjectingFileSystem::fail_on(FsOp op, std::string fragment, int code) {
  add_rule([op, fragment = std::move(fragment), code](FsOp o, std::string_view path) {
    return o == op && path.find(fragment) != std::string_view::npos ? code : 0;
  });
}

void FaultInjectingFileSystem::report_device(std::string fragment, std::uint64_t device) {
  std::lock_guard lock(mutex_);
  devices_.emplace_back(std::move(fragment), device);
}

void FaultInjectingFileSystem::report_spans_devices(std::string fragment, bool spans) {
  std::lock_guard lock(mutex_);
  spans_.emplace_back(std::move(fragment), spans);
}

void FaultInjectingFileSystem::report_mount(std::string fragment, std::uint64_t mount) {
  std::lock_guard lock(mutex_);
  mounts_.emplace_back(std::move(fragment), mount);
}

void FaultInjectingFileSystem::report_flags(std::string fragment, bool immutable, bool append_only) {
  std::lock_guard lock(mutex_);
  flags_.push_back(Flags{std::move(fragment), immutable, append_only});
}

void FaultInjectingFileSystem::on_call(CallHook hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

// Hooks are copied and then called without the lock, so a hook may use this file system itself
// without deadlocking. A hook added during the pass is first called at the next notification.
void FaultInjectingFileSystem::notify(FsOp op, std::string_view path, bool after) const {
  std::vector<CallHook> hooks;
  {
    std::lock_guard lock(mutex_);
    if (hooks_.empty()) return;
    hooks = hooks_;
  }
  for (const CallHook& hook : hooks) hook(op, path, after);
}

// The second notification comes after an injected failure too, so each "before" call to a hook is
// paired with an "after" one. The hook is not told which way the operation went.
template <typename Call>
auto FaultInjectingFileSystem::run(FsOp op, const std::string& path, Call call) -> decltype(call()) {
  notify(op, path, false);
  decltype(call()) result = [&]() -> decltype(call()) {
    if (auto error = before(op, path)) return std::unexpected(std::move(*error));
    return call();
  }();
  notify(op, path, true);
  return result;
}

// Fragments are tried in the order they were added and the loops do not stop at a match, so the
// latest matching report wins. A failed lookup passes through unchanged.
IoResult<platform::FileInfo> FaultInjectingFileSystem::reported(const std::string& path,
                                                                IoResult<platform::FileInfo> info,
                                                                bool with_device) const {
  if (!info) return info;
  std::lock_guard lock(mutex_);
  const auto matches = [&](const std::string& fragment) { return path.find(fragment) != std::string::npos; };
  if (with_device) {
    for (const auto& [fragment, device] : devices_) {
      if (!matches(fragment)) continue;
      info->device = device;
      // Another volume is another mount: an id no real mount has.
      if (info->mount != 0) info->mount = kReportedVolumeMounts | device;
    }
  }
  // Applied after the devices, so a mount reported explicitly replaces the one derived from a
  // reported volume.
  for (const auto& [fragment, mount] : mounts_) {
    if (matches(fragment)) info->mount = mount;
  }
  for (const Flags& flags : flags_) {
    if (!matches(flags.fragment)) continue;
    // Both flags are replaced together, so a report can also hide a flag that the real disk shows.
    info->immutable = flags.immutable;
    info->append_only = flags.append_only;
  }
  return info;
}

// Includes mutations failed by number, but not operations refused by a rule or after the crash, as
// those return before the count is raised.
std::uint64_t FaultInjectingFileSystem::mutations() const {
  std::lock_guard lock(mutex_);
  return mutations_;
}

std::vector<std::string> FaultInjectingFileSystem::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// Decides whether an operation may go ahead; no value means yes. Rules come first and can refuse
// any operation, while the numbered failures and the crash limit look at mutations alone.
std::optional<IoError> FaultInjectingFileSystem::before(FsOp op, const std::string& path) {
  std::vector<Rule> rules;
  {
    std::lock_guard lock(mutex_);
    if (crashed_) return injected(op, path, EIO);
    rules = rules_;
  }
  // Rules run outside the lock: a test's rule may wait for another thread
  // that is itself using this file system.
  for (const Rule& rule : rules) {
    if (const int code = rule(op, path); code != 0) return injected(op, path, code);
  }
  std::lock_guard lock(mutex_);
  // Checked again because another thread may have reached the crash limit while the rules ran
  // without the lock.
  if (crashed_) return injected(op, path, EIO);
  if (!is_mutation(op)) return std::nullopt;
  ++mutations_;
  for (const auto& [k, code] : fail_at_) {
    // The failed mutation keeps its number but is not journaled, so the journal lists only
    // mutations that were let through to the real file system.
    if (mutations_ == k) return injected(op, path, code);
  }
  journal_.push_back(std::string(op_name(op)) + " " + path);
  // The mutation that reaches the limit still succeeds. With a limit of 2, the second mutation is
  // carried out and every later operation, reads included, fails with EIO.
  if (crash_after_ != 0 && mutations_ >= crash_after_) crashed_ = true;
  return std::nullopt;
}

IoResult<platform::FileInfo> FaultInjectingFileSystem::lstat(const std::string& path) {
  return run(FsOp::Lstat, path, [&] { return reported(path, base_.lstat(path)); });
}

IoResult<platform::FileInfo> FaultInjectingFileSystem::stat(const std::string& path) {
  return run(FsOp::Stat, path, [&] { return reported(path, base_.stat(path)); });
}

IoResult<std::unique_ptr<platform::WritableFile>> FaultInjectingFileSystem::open_writable(
    const std::string& path, platform::WriteMode mode) {
  // The return type is spelled out because the two returns have different types, an error and a
  // wrapper pointer. A wrapper is made only once the real open has succeeded.
  return run(FsOp::OpenWritable, path, [&]() -> IoResult<std::unique_ptr<platform::WritableFile>> {
    auto file = base_.open_writable(path, mode);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<FaultyWritableFile>(*this, std::move(*file), path);
  });
}

IoResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingFileSystem::open_readable(const std::string& path,
                                                                                          bool follow_links) {
  return run(FsOp::OpenReadable, path, [&]() -> IoResult<std::unique_ptr<platform::ReadableFile>> {
    auto file = base_.open_readable(path, follow_links);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<FaultyReadableFile>(*this, std::move(*file), path);
  });
}

IoResult<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  return run(FsOp::Rename, from + " -> " + to, [&] { return base_.rename(from, to); });
}

IoResult<void> FaultInjectingFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  return run(FsOp::RenameNoReplace, from + " -> " + to, [&] { return base_.rename_no_replace(from, to); });
}

IoResult<void> FaultInjectingFileSystem::link(const std::string& existing, const std::string& new_path) {
  return run(FsOp::Link, existing + " -> " + new_path, [&] { return base_.link(existing, new_path); });
}

IoResult<void> FaultInjectingFileSystem::remove_file(const std::string& path) {
  return run(FsOp::RemoveFile, path, [&] { return base_.remove_file(path); });
}

IoResult<std::string> FaultInjectingFileSystem::read_link(const std::string& path) {
  return run(FsOp::ReadLink, path, [&] { return base_.read_link(path); });
}

// Only the link's own path is reported; the target it points to is invisible to rules and the
// journal.
IoResult<void> FaultInjectingFileSystem::create_symlink(const std::string& target, const std::string& path) {
  return run(FsOp::CreateSymlink, path, [&] { return base_.create_symlink(target, path); });
}

IoResult<void> FaultInjectingFileSystem::create_directory(const std::string& path) {
  return run(FsOp::CreateDirectory, path, [&] { return base_.create_directory(path); });
}

IoResult<void> FaultInjectingFileSystem::remove_directory(const std::string& path) {
  return run(FsOp::RemoveDirectory, path, [&] { return base_.remove_directory(path); });
}

IoResult<std::vector<std::string>> FaultInjectingFileSystem::list_directory(const std::string& path) {
  return run(FsOp::ListDirectory, path, [&] { return base_.list_directory(path); });
}

IoResult<void> FaultInjectingFileSystem::sync_directory(const std::string& path) {
  return run(FsOp::SyncDirectory, path, [&] { return base_.sync_directory(path); });
}

IoResult<void> FaultInjectingFileSystem::set_read_only(const std::string& path, bool read_only) {
  return run(FsOp::SetReadOnly, path, [&] { return base_.set_read_only(path, read_only); });
}

// Shares its operation with `set_read_only` and with `set_mode` on an open file, so one rule on
// `FsOp::SetReadOnly` covers all three. `base` is not part of the reported path.
IoResult<void> FaultInjectingFileSystem::set_mode(const std::string& base, const std::string& path,
                                                  std::uint32_t mode) {
  return run(FsOp::SetReadOnly, path, [&] { return base_.set_mode(base, path, mode); });
}

IoResult<void> FaultInjectingFileSystem::check_entry_removable(const std::string& path) {
  return run(FsOp::CheckWritable, path, [&]() -> IoResult<void> {
    // The real check goes first and its refusal is returned as it stands. The lookups below call
    // the real file system directly, so the whole check counts as one operation for hooks and
    // rules.
    if (auto removable = base_.check_entry_removable(path); !removable) return removable;
    // Flags reported here are judged as the disk judges the flags it reports.
    auto entry = reported(path, base_.lstat(path), /*with_device=*/false);
    const std::string holder = platform::containing_directory(path);
    auto folder = reported(holder, base_.stat(holder), /*with_device=*/false);
    // A flag on either the entry or its folder blocks removal. A report for "dir" matches both
    // "dir/file" and "dir", one for "dir/file" only the entry. A lookup that failed counts as
    // showing no flags.
    if ((entry && (entry->immutable || entry->append_only)) ||
        (folder && (folder->immutable || folder->append_only))) {
      return std::unexpected(IoError{EPERM, "remove " + path + ": reported immutable or append-only"});
    }
    return {};
  });
}

IoResult<void> FaultInjectingFileSystem::check_folder_writable(const std::string& path) {
  return run(FsOp::CheckWritable, path, [&] { return base_.check_folder_writable(path); });
}

IoResult<void> FaultInjectingFileSystem::check_folder_renamable(const std::string& path) {
  return run(FsOp::CheckRenamable, path, [&] { return base_.check_folder_renamable(path); });
}

IoResult<bool> FaultInjectingFileSystem::mount_spans_devices(const std::string& path) {
  return run(FsOp::CheckSpans, path, [&]() -> IoResult<bool> {
    auto spans = base_.mount_spans_devices(path);
    std::lock_guard lock(mutex_);
    for (const auto& [fragment, reported] : spans_) {
      // A matching report replaces whatever the real call gave, an error included, and the last
      // match wins.
      if (path.find(fragment) != std::string::npos) spans = reported;
    }
    return spans;
  });
}

// The lock handed back is the real one, not a wrapper, so its release is not seen by hooks or
// rules.
IoResult<std::unique_ptr<platform::HeldLock>> FaultInjectingFileSystem::lock(const std::string& path,
                                                                             platform::LockTarget target,
                                                                             platform::LockWait wait) {
  return run(FsOp::Lock, path, [&] { return base_.lock(path, target, wait); });
}

}  // namespace kestrune::testing
