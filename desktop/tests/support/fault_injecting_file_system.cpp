#include "support/fault_injecting_file_system.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace kestrune::testing {
namespace {

using platform::IoError;
using platform::IoResult;

const char* op_name(FsOp op) {
  switch (op) {
    case FsOp::Lstat: return "lstat";
    case FsOp::Stat: return "stat";
    case FsOp::OpenWritable: return "open_writable";
    case FsOp::OpenReadable: return "open_readable";
    case FsOp::Append: return "append";
    case FsOp::Sync: return "sync";
    case FsOp::Close: return "close";
    case FsOp::Read: return "read";
    case FsOp::Rename: return "rename";
    case FsOp::RenameNoReplace: return "rename_no_replace";
    case FsOp::Link: return "link";
    case FsOp::Copy: return "copy";
    case FsOp::RemoveFile: return "remove_file";
    case FsOp::ReadLink: return "read_link";
    case FsOp::CreateSymlink: return "create_symlink";
    case FsOp::CreateDirectory: return "create_directory";
    case FsOp::RemoveDirectory: return "remove_directory";
    case FsOp::ListDirectory: return "list_directory";
    case FsOp::SyncDirectory: return "sync_directory";
    case FsOp::SetReadOnly: return "set_read_only";
    case FsOp::CheckWritable: return "check_folder_writable";
    case FsOp::Lock: return "lock";
  }
  return "?";
}

IoError injected(FsOp op, const std::string& path, int code) {
  return IoError{code, std::string("injected ") + op_name(op) + " " + path + ": " + std::strerror(code)};
}

class FaultyWritableFile final : public platform::WritableFile {
 public:
  FaultyWritableFile(FaultInjectingFileSystem& fs, std::unique_ptr<platform::WritableFile> file, std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  IoResult<void> append(std::string_view data) override {
    if (auto error = fs_.before(FsOp::Append, path_)) return std::unexpected(std::move(*error));
    return file_->append(data);
  }
  IoResult<void> sync() override {
    if (auto error = fs_.before(FsOp::Sync, path_)) return std::unexpected(std::move(*error));
    return file_->sync();
  }
  IoResult<void> start_writeback() override { return file_->start_writeback(); }
  IoResult<void> close() override {
    // The descriptor is released whatever happens, as a dying process's is.
    auto closed = file_->close();
    if (auto error = fs_.before(FsOp::Close, path_)) return std::unexpected(std::move(*error));
    return closed;
  }

  platform::WritableFile& inner() { return *file_; }
  const std::string& path() const { return path_; }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string path_;
};

class FaultyReadableFile final : public platform::ReadableFile {
 public:
  FaultyReadableFile(FaultInjectingFileSystem& fs, std::unique_ptr<platform::ReadableFile> file, std::string path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    if (auto error = fs_.before(FsOp::Read, path_)) return std::unexpected(std::move(*error));
    return file_->read(buffer, size);
  }
  IoResult<platform::FileInfo> info() override {
    if (auto error = fs_.before(FsOp::Read, path_)) return std::unexpected(std::move(*error));
    return file_->info();
  }
  IoResult<void> link_to(const std::string& new_path) override {
    if (auto error = fs_.before(FsOp::Link, new_path)) return std::unexpected(std::move(*error));
    return file_->link_to(new_path);
  }
  // One operation on the target's path; the real files meet below, so the
  // copy is what the real disk would make of it.
  IoResult<void> copy_to(platform::WritableFile& to) override {
    auto* faulty = dynamic_cast<FaultyWritableFile*>(&to);
    const std::string& target = faulty != nullptr ? faulty->path() : path_;
    if (auto error = fs_.before(FsOp::Copy, target)) return std::unexpected(std::move(*error));
    return file_->copy_to(faulty != nullptr ? faulty->inner() : to);
  }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::string path_;
};

}  // namespace

bool is_mutation(FsOp op) {
  switch (op) {
    case FsOp::OpenWritable:
    case FsOp::Append:
    case FsOp::Sync:
    case FsOp::Rename:
    case FsOp::RenameNoReplace:
    case FsOp::Link:
    case FsOp::Copy:
    case FsOp::RemoveFile:
    case FsOp::CreateSymlink:
    case FsOp::CreateDirectory:
    case FsOp::RemoveDirectory:
    case FsOp::SyncDirectory:
    case FsOp::SetReadOnly: return true;
    default: return false;
  }
}

FaultInjectingFileSystem::FaultInjectingFileSystem(platform::FileSystem& base) : base_(base) {}

void FaultInjectingFileSystem::fail_mutation(std::uint64_t k, int code) {
  std::lock_guard lock(mutex_);
  fail_at_ = k;
  fail_code_ = code;
}

void FaultInjectingFileSystem::crash_after(std::uint64_t k) {
  std::lock_guard lock(mutex_);
  crash_after_ = k;
  crashed_ = crashed_ || (k != 0 && mutations_ >= k);
}

void FaultInjectingFileSystem::add_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void FaultInjectingFileSystem::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void FaultInjectingFileSystem::fail_on(FsOp op, std::string fragment, int code) {
  add_rule([op, fragment = std::move(fragment), code](FsOp o, std::string_view path) {
    return o == op && path.find(fragment) != std::string_view::npos ? code : 0;
  });
}

void FaultInjectingFileSystem::report_device(std::string fragment, std::uint64_t device) {
  std::lock_guard lock(mutex_);
  devices_.emplace_back(std::move(fragment), device);
}

IoResult<platform::FileInfo> FaultInjectingFileSystem::reported(const std::string& path,
                                                                IoResult<platform::FileInfo> info) const {
  if (!info) return info;
  std::lock_guard lock(mutex_);
  for (const auto& [fragment, device] : devices_) {
    if (path.find(fragment) != std::string::npos) info->device = device;
  }
  return info;
}

std::uint64_t FaultInjectingFileSystem::mutations() const {
  std::lock_guard lock(mutex_);
  return mutations_;
}

std::vector<std::string> FaultInjectingFileSystem::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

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
  if (crashed_) return injected(op, path, EIO);
  if (!is_mutation(op)) return std::nullopt;
  ++mutations_;
  if (mutations_ == fail_at_) return injected(op, path, fail_code_);
  journal_.push_back(std::string(op_name(op)) + " " + path);
  if (crash_after_ != 0 && mutations_ >= crash_after_) crashed_ = true;
  return std::nullopt;
}

IoResult<platform::FileInfo> FaultInjectingFileSystem::lstat(const std::string& path) {
  if (auto error = before(FsOp::Lstat, path)) return std::unexpected(std::move(*error));
  return reported(path, base_.lstat(path));
}

IoResult<platform::FileInfo> FaultInjectingFileSystem::stat(const std::string& path) {
  if (auto error = before(FsOp::Stat, path)) return std::unexpected(std::move(*error));
  return reported(path, base_.stat(path));
}

IoResult<std::unique_ptr<platform::WritableFile>> FaultInjectingFileSystem::open_writable(
    const std::string& path, platform::WriteMode mode) {
  if (auto error = before(FsOp::OpenWritable, path)) return std::unexpected(std::move(*error));
  auto file = base_.open_writable(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyWritableFile>(*this, std::move(*file), path);
}

IoResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingFileSystem::open_readable(const std::string& path,
                                                                                          bool follow_links) {
  if (auto error = before(FsOp::OpenReadable, path)) return std::unexpected(std::move(*error));
  auto file = base_.open_readable(path, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FaultyReadableFile>(*this, std::move(*file), path);
}

IoResult<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto error = before(FsOp::Rename, from + " -> " + to)) {
    return std::unexpected(std::move(*error));
  }
  return base_.rename(from, to);
}

IoResult<void> FaultInjectingFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  if (auto error = before(FsOp::RenameNoReplace, from + " -> " + to)) {
    return std::unexpected(std::move(*error));
  }
  return base_.rename_no_replace(from, to);
}

IoResult<void> FaultInjectingFileSystem::link(const std::string& existing, const std::string& new_path) {
  if (auto error = before(FsOp::Link, existing + " -> " + new_path)) {
    return std::unexpected(std::move(*error));
  }
  return base_.link(existing, new_path);
}

IoResult<void> FaultInjectingFileSystem::remove_file(const std::string& path) {
  if (auto error = before(FsOp::RemoveFile, path)) return std::unexpected(std::move(*error));
  return base_.remove_file(path);
}

IoResult<std::string> FaultInjectingFileSystem::read_link(const std::string& path) {
  if (auto error = before(FsOp::ReadLink, path)) return std::unexpected(std::move(*error));
  return base_.read_link(path);
}

IoResult<void> FaultInjectingFileSystem::create_symlink(const std::string& target, const std::string& path) {
  if (auto error = before(FsOp::CreateSymlink, path)) return std::unexpected(std::move(*error));
  return base_.create_symlink(target, path);
}

IoResult<void> FaultInjectingFileSystem::create_directory(const std::string& path) {
  if (auto error = before(FsOp::CreateDirectory, path)) return std::unexpected(std::move(*error));
  return base_.create_directory(path);
}

IoResult<void> FaultInjectingFileSystem::remove_directory(const std::string& path) {
  if (auto error = before(FsOp::RemoveDirectory, path)) return std::unexpected(std::move(*error));
  return base_.remove_directory(path);
}

IoResult<std::vector<std::string>> FaultInjectingFileSystem::list_directory(const std::string& path) {
  if (auto error = before(FsOp::ListDirectory, path)) return std::unexpected(std::move(*error));
  return base_.list_directory(path);
}

IoResult<void> FaultInjectingFileSystem::sync_directory(const std::string& path) {
  if (auto error = before(FsOp::SyncDirectory, path)) return std::unexpected(std::move(*error));
  return base_.sync_directory(path);
}

IoResult<void> FaultInjectingFileSystem::set_read_only(const std::string& path, bool read_only) {
  if (auto error = before(FsOp::SetReadOnly, path)) return std::unexpected(std::move(*error));
  return base_.set_read_only(path, read_only);
}

IoResult<void> FaultInjectingFileSystem::set_mode(const std::string& path, std::uint32_t mode) {
  if (auto error = before(FsOp::SetReadOnly, path)) return std::unexpected(std::move(*error));
  return base_.set_mode(path, mode);
}

IoResult<void> FaultInjectingFileSystem::check_entry_removable(const std::string& path) {
  if (auto error = before(FsOp::CheckWritable, path)) return std::unexpected(std::move(*error));
  return base_.check_entry_removable(path);
}

IoResult<void> FaultInjectingFileSystem::check_folder_writable(const std::string& path) {
  if (auto error = before(FsOp::CheckWritable, path)) return std::unexpected(std::move(*error));
  return base_.check_folder_writable(path);
}

IoResult<std::unique_ptr<platform::HeldLock>> FaultInjectingFileSystem::lock(const std::string& path,
                                                                             platform::LockTarget target,
                                                                             platform::LockWait wait) {
  if (auto error = before(FsOp::Lock, path)) return std::unexpected(std::move(*error));
  return base_.lock(path, target, wait);
}

}  // namespace kestrune::testing
