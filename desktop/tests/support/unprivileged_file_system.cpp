#include "support/unprivileged_file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path_components.h"

namespace kestrune::testing {
namespace {

using platform::IoError;
using platform::IoResult;

IoError refused(int code, std::string_view what, const std::string& path) {
  return IoError{code, std::string(what) + " " + path + ": " + std::strerror(code) + " (as an ordinary account)"};
}

// A new name for an open file is judged like any entry made in its folder.
class JudgedReadableFile final : public platform::ReadableFile {
 public:
  JudgedReadableFile(const UnprivilegedFileSystem& fs, std::unique_ptr<platform::ReadableFile> file)
      : fs_(fs), file_(std::move(file)) {}

  IoResult<std::size_t> read(char* buffer, std::size_t size) override { return file_->read(buffer, size); }
  IoResult<platform::FileInfo> info() override { return file_->info(); }
  IoResult<void> link_to(const std::string& new_path) override {
    if (auto error = fs_.may_change_in_folder(new_path)) return std::unexpected(std::move(*error));
    return file_->link_to(new_path);
  }
  IoResult<void> copy_to(platform::WritableFile& to) override { return file_->copy_to(to); }

 private:
  const UnprivilegedFileSystem& fs_;
  std::unique_ptr<platform::ReadableFile> file_;
};

}  // namespace

UnprivilegedFileSystem::UnprivilegedFileSystem(platform::FileSystem& base) : base_(base), uid_(::geteuid()) {
  groups_.push_back(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, more.data());
    if (got > 0) groups_.insert(groups_.end(), more.begin(), more.begin() + got);
  }
}

bool UnprivilegedFileSystem::allowed(uid_t owner, gid_t group, unsigned mode, int want) const {
  unsigned bits = mode & 07;
  if (owner == uid_) {
    bits = (mode >> 6) & 07;
  } else if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) {
    bits = (mode >> 3) & 07;
  }
  return (bits & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
}

std::optional<IoError> UnprivilegedFileSystem::search_to(const std::string& path) const {
  if (!path.starts_with('/')) return std::nullopt;
  const auto below = platform::components_below("/", path);
  if (!below || below->empty()) return std::nullopt;
  std::string folder = "/";
  for (std::size_t i = 0; i < below->size(); ++i) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (!allowed(st.st_uid, st.st_gid, st.st_mode, Search)) return refused(EACCES, "search", folder);
    folder = platform::join_path(folder, (*below)[i]);
  }
  return std::nullopt;
}

std::optional<IoError> UnprivilegedFileSystem::may(const std::string& path, int want, bool follow) const {
  if (auto error = search_to(path)) return error;
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  if (!allowed(st.st_uid, st.st_gid, st.st_mode, want)) return refused(EACCES, "access", path);
  return std::nullopt;
}

std::optional<IoError> UnprivilegedFileSystem::may_change_in_folder(const std::string& path) const {
  if (auto error = search_to(path)) return error;
  return may(platform::containing_directory(path), Write | Search, /*follow=*/true);
}

IoResult<platform::FileInfo> UnprivilegedFileSystem::lstat(const std::string& path) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return base_.lstat(path);
}

IoResult<platform::FileInfo> UnprivilegedFileSystem::stat(const std::string& path) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return base_.stat(path);
}

IoResult<std::unique_ptr<platform::WritableFile>> UnprivilegedFileSystem::open_writable(const std::string& path,
                                                                                        platform::WriteMode mode) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A new file over an existing entry fails as it stands; an existing
    // regular file is written in place.
    if (mode != platform::WriteMode::CreateNew && S_ISREG(st.st_mode) &&
        !allowed(st.st_uid, st.st_gid, st.st_mode, Write)) {
      return std::unexpected(refused(EACCES, "open", path));
    }
  } else if (auto error = may_change_in_folder(path)) {
    return std::unexpected(std::move(*error));
  }
  return base_.open_writable(path, mode);
}

IoResult<std::unique_ptr<platform::ReadableFile>> UnprivilegedFileSystem::open_readable(const std::string& path,
                                                                                        bool follow_links) {
  if (auto error = may(path, Read, follow_links)) return std::unexpected(std::move(*error));
  auto file = base_.open_readable(path, follow_links);
  if (!file) return file;
  return std::make_unique<JudgedReadableFile>(*this, std::move(*file));
}

std::optional<IoError> UnprivilegedFileSystem::may_rename(const std::string& from, const std::string& to) const {
  if (auto error = may_change_in_folder(from)) return error;
  if (auto error = may_change_in_folder(to)) return error;
  // A folder moved into another folder must be writable itself: its ".."
  // entry changes.
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      platform::containing_directory(from) != platform::containing_directory(to)) {
    return may(from, Write, /*follow=*/false);
  }
  return std::nullopt;
}

IoResult<void> UnprivilegedFileSystem::rename(const std::string& from, const std::string& to) {
  if (auto error = may_rename(from, to)) return std::unexpected(std::move(*error));
  return base_.rename(from, to);
}

IoResult<void> UnprivilegedFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  if (auto error = may_rename(from, to)) return std::unexpected(std::move(*error));
  return base_.rename_no_replace(from, to);
}

IoResult<void> UnprivilegedFileSystem::link(const std::string& existing, const std::string& new_path) {
  if (auto error = search_to(existing)) return std::unexpected(std::move(*error));
  if (auto error = may_change_in_folder(new_path)) return std::unexpected(std::move(*error));
  struct stat st {};
  // Another account's file is linked only by one who may read and write it.
  if (::lstat(existing.c_str(), &st) == 0 && st.st_uid != uid_ &&
      (!S_ISREG(st.st_mode) || !allowed(st.st_uid, st.st_gid, st.st_mode, Read | Write))) {
    return std::unexpected(refused(EPERM, "link", existing));
  }
  return base_.link(existing, new_path);
}

IoResult<void> UnprivilegedFileSystem::remove_file(const std::string& path) {
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.remove_file(path);
}

IoResult<std::string> UnprivilegedFileSystem::read_link(const std::string& path) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  return base_.read_link(path);
}

IoResult<void> UnprivilegedFileSystem::create_symlink(const std::string& target, const std::string& path) {
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.create_symlink(target, path);
}

IoResult<void> UnprivilegedFileSystem::create_directory(const std::string& path) {
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.create_directory(path);
}

IoResult<void> UnprivilegedFileSystem::remove_directory(const std::string& path) {
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.remove_directory(path);
}

IoResult<std::vector<std::string>> UnprivilegedFileSystem::list_directory(const std::string& path) {
  if (auto error = may(path, Read, /*follow=*/false)) return std::unexpected(std::move(*error));
  return base_.list_directory(path);
}

IoResult<void> UnprivilegedFileSystem::sync_directory(const std::string& path) {
  if (auto error = may(path, Read, /*follow=*/true)) return std::unexpected(std::move(*error));
  return base_.sync_directory(path);
}

IoResult<void> UnprivilegedFileSystem::set_read_only(const std::string& path, bool read_only) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != uid_) return std::unexpected(refused(EPERM, "chmod", path));
  return base_.set_read_only(path, read_only);
}

IoResult<void> UnprivilegedFileSystem::set_mode(const std::string& path, std::uint32_t mode) {
  if (auto error = search_to(path)) return std::unexpected(std::move(*error));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != uid_) return std::unexpected(refused(EPERM, "chmod", path));
  return base_.set_mode(path, mode);
}

IoResult<void> UnprivilegedFileSystem::check_entry_removable(const std::string& path) {
  if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  return base_.check_entry_removable(path);
}

IoResult<void> UnprivilegedFileSystem::check_folder_writable(const std::string& path) {
  if (auto error = may(path, Write | Search, /*follow=*/true)) return std::unexpected(std::move(*error));
  return base_.check_folder_writable(path);
}

IoResult<std::unique_ptr<platform::HeldLock>> UnprivilegedFileSystem::lock(const std::string& path,
                                                                           platform::LockTarget target,
                                                                           platform::LockWait wait) {
  struct stat st {};
  if (target == platform::LockTarget::File && ::lstat(path.c_str(), &st) != 0) {
    if (auto error = may_change_in_folder(path)) return std::unexpected(std::move(*error));
  } else if (auto error = may(path, Read, /*follow=*/target == platform::LockTarget::Directory)) {
    return std::unexpected(std::move(*error));
  }
  return base_.lock(path, target, wait);
}

}  // namespace kestrune::testing
