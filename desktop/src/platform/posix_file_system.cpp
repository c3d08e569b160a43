#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/mountinfo.h"
#include "platform/path_components.h"
#include "platform/posix_access.h"

namespace kestrune::platform {

bool IoError::not_found() const { return code == ENOENT || code == ENOTDIR; }
bool IoError::already_exists() const { return code == EEXIST; }
std::string describe(const IoError& error) {
  std::string out = std::strerror(error.code);
  out += " (os error ";
  out += std::to_string(error.code);
  out += ')';
  return out;
}

bool IoError::cross_device() const { return code == EXDEV; }
bool IoError::transient() const { return code == EBUSY || code == ETXTBSY || code == EAGAIN || code == EINTR; }
bool IoError::lock_held_elsewhere() const { return code == EWOULDBLOCK; }
bool IoError::permission_denied() const { return code == EACCES || code == EPERM || code == EROFS; }

namespace {

IoError last_error(std::string_view op, const std::string& path) {
  const int saved = errno;
  std::string what(op);
  what += ' ';
  what += path;
  what += ": ";
  what += std::strerror(saved);
  return IoError{saved, std::move(what)};
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

IoError nul_error(const std::string& path) {
  return IoError{EINVAL, "path holds a NUL byte: " + path.substr(0, path.find('\0'))};
}

FileKind kind_of(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileKind::Regular;
    case S_IFDIR: return FileKind::Directory;
    case S_IFLNK: return FileKind::Symlink;
    default: return FileKind::Other;
  }
}

FileInfo to_info(const struct statx& st) {
  FileInfo info;
  info.kind = kind_of(st.stx_mode);
  info.size = st.stx_size;
  info.read_only = (st.stx_mode & S_IWUSR) == 0;
  info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.inode = st.stx_ino;
  info.modified_ns = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1'000'000'000 + st.stx_mtime.tv_nsec;
  info.changed_ns = static_cast<std::int64_t>(st.stx_ctime.tv_sec) * 1'000'000'000 + st.stx_ctime.tv_nsec;
  info.mode = st.stx_mode & 07777;
  info.owner = st.stx_uid;
  info.immutable = (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 &&
                   (st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  info.append_only = (st.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
                     (st.stx_attributes & STATX_ATTR_APPEND) != 0;
  info.mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
  return info;
}

// The older call tells neither the attribute flags (taken as clear) nor the
// mount (0: not told).
FileInfo to_info(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.read_only = (st.st_mode & S_IWUSR) == 0;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  info.mode = st.st_mode & 07777;
  info.owner = st.st_uid;
  return info;
}

// A descriptor closed when this goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The mount that holds what the descriptor `fd` names, as the system tells
// it of each open descriptor (the "mnt_id:" line of /proc/self/fdinfo,
// which no filter of system calls stands between); 0 where it does not.
std::uint64_t descriptor_mount(int fd) {
  const auto text = read_small_file("/proc/self/fdinfo/" + std::to_string(fd));
  if (!text) return 0;
  return fdinfo_mount_id(*text).value_or(0);
}

// Set once a filter of system calls (some sandboxes) has refused statx:
// every later question goes straight to the older call. Any thread that
// has not seen it yet only asks statx once more and is refused again.
std::atomic<bool> statx_filtered{false};

// Metadata of `path` (of the descriptor itself with AT_EMPTY_PATH), with
// the mount that holds it and the entry's attribute flags where the system
// tells them.
IoResult<FileInfo> statx_info(int dir, const char* path, int flags, std::string_view op, const std::string& name) {
  if (!statx_filtered.load(std::memory_order_relaxed)) {
    // Straight to the system call: the C library's stand-in for an unknown
    // one would ask it again at every entry.
    struct statx st {};
    if (::syscall(SYS_statx, dir, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &st) ==
        0) {
      return to_info(st);
    }
    // A filter's refusal (EPERM, or ENOSYS as if the kernel had no such
    // call) is no verdict on the entry: the older call, which every filter
    // lets through, answers it.
    if (errno != EPERM && errno != ENOSYS) return std::unexpected(last_error(op, name));
    statx_filtered.store(true, std::memory_order_relaxed);
  }
  // The mount is learnt from the descriptor: the entry is opened as a name
  // only (O_PATH, which asks no more than the older call), and the same
  // descriptor answers both questions, whatever the path names meanwhile.
  Descriptor opened;
  int fd = dir;
  if ((flags & AT_EMPTY_PATH) == 0) {
    const int follow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
    opened = Descriptor(::openat(dir, path, O_PATH | O_CLOEXEC | follow));
    if (opened.get() < 0) return std::unexpected(last_error(op, name));
    fd = opened.get();
  }
  struct stat st {};
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return std::unexpected(last_error(op, name));
  FileInfo info = to_info(st);
  info.mount = descriptor_mount(fd);
  return info;
}

// The value of the extended attribute `name` of the entry at `path` (not
// followed): empty for one too long to read here; none where it has none or
// it cannot be read (an attribute of the "trusted." kind asked without the
// privilege is told as missing).
std::optional<std::string> attribute_of(const std::string& path, const std::string& name) {
  std::array<char, 64> buffer{};
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
  if (n >= 0) return std::string(buffer.data(), static_cast<std::size_t>(n));
  if (errno == ERANGE) return std::string();
  return std::nullopt;
}

// Whether the overlay mounted as `overlay` renames its folder `path` (whose
// metadata is `folder`, and which lies at `in_layer` below the overlay's
// own folder), looked up in its layers as the overlay looks folders up:
// the upper layer's folder first, then, unless the upper layer made it
// anew (an "opaque" folder, which hides whatever the lower layers hold at
// its place), the lower layers' folders at that place, topmost first, down
// to one that is opaque itself or to anything that is not a folder (a
// whiteout of a removed entry). A folder that stands in the upper layer
// alone is renamed; one that a lower layer holds too, or that the upper
// layer does not hold, is not (EXDEV). Where a layer that must be looked at
// cannot be (EOPNOTSUPP), the error says why.
class OverlayLookup {
 public:
  OverlayLookup(const OverlayMount& overlay, const FileInfo& folder, std::string path)
      : overlay_(overlay),
        folder_(folder),
        path_(std::move(path)),
        attributes_(overlay.user_attributes ? "user.overlay." : "trusted.overlay."),
        seen_(overlay.lower_layers.size(), false) {}

  std::optional<IoError> refusal(std::string_view in_layer) {
    if (auto why = out_of_sight(overlay_.upper_layer)) return cannot_tell("its upper layer " + *why);
    std::string upper = overlay_.upper_layer;
    std::vector<Lower> lowers;
    for (std::size_t i = 0; i < overlay_.lower_layers.size(); ++i) lowers.push_back({i, overlay_.lower_layers[i]});
    const std::vector<std::string_view> names = split_path(in_layer).components;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string name(names[i]);
      upper = join_path(upper, name);
      auto info = statx_info(AT_FDCWD, upper.c_str(), AT_SYMLINK_NOFOLLOW, "lstat", upper);
      // Not in the upper layer: the folder stands in the lower ones alone.
      if (!info && info.error().not_found()) return stands_in_lower(lowers);
      if (!info) {
        return cannot_tell("its upper layer's " + upper + " cannot be looked at: " + describe(info.error()));
      }
      if (info->kind != FileKind::Directory) return cannot_tell("its upper layer holds no folder at " + upper);
      // A folder moved within the overlay where it redirected folders:
      // what it merges is found under another name.
      if (attribute_of(upper, attributes_ + "redirect")) {
        if (i + 1 == names.size()) return stands_in_lower(lowers);
        return cannot_tell("the folder " + upper + " on its way was moved within the overlay");
      }
      if (attribute_of(upper, attributes_ + "opaque") == "y") {
        lowers.clear();
        continue;
      }
      std::vector<Lower> merged;
      for (const Lower& lower : lowers) {
        if (!seen_[lower.layer]) {
          if (auto why = out_of_sight(overlay_.lower_layers[lower.layer])) {
            return cannot_tell("its lower layer " + *why);
          }
          seen_[lower.layer] = true;
        }
        std::string held = join_path(lower.path, name);
        auto found = statx_info(AT_FDCWD, held.c_str(), AT_SYMLINK_NOFOLLOW, "lstat", held);
        if (!found && found.error().not_found()) continue;
        if (!found) {
          return cannot_tell("its lower layer's " + held + " cannot be looked at: " + describe(found.error()));
        }
        if (found->kind != FileKind::Directory) break;  // hides the layers below
        const bool opaque = attribute_of(held, attributes_ + "opaque") == "y";
        merged.push_back({lower.layer, std::move(held)});
        if (opaque) break;
      }
      lowers = std::move(merged);
    }
    if (!lowers.empty()) return stands_in_lower(lowers);
    return std::nullopt;
  }

 private:
  struct Lower {
    std::size_t layer;  // in the overlay's lower layers
    std::string path;   // its folder at the place looked at
  };

  // Why the layer `layer` cannot be looked at from here; none when it can.
  // Followed, as the overlay followed it when it was mounted.
  std::optional<std::string> out_of_sight(const std::string& layer) const {
    if (!layer.starts_with('/')) return layer + " is named by a path relative to where it was mounted from";
    auto top = statx_info(AT_FDCWD, layer.c_str(), 0, "stat", layer);
    if (!top) return layer + " cannot be looked at from here: " + describe(top.error());
    if (top->kind != FileKind::Directory) return layer + " is no folder from here";
    // Mounted over its own layer, the overlay shows itself at the layer's
    // path.
    const bool covered = top->mount != 0 && folder_.mount != 0 ? top->mount == folder_.mount
                                                               : top->device == folder_.device;
    if (covered) return layer + " lies under the overlay itself";
    return std::nullopt;
  }

  IoError stands_in_lower(const std::vector<Lower>& lowers) const {
    std::string where = "a lower layer";
    if (!lowers.empty()) where += " (" + overlay_.lower_layers[lowers.front().layer] + ")";
    return IoError{EXDEV, "rename " + path_ + ": a folder of the overlay at " + overlay_.mount_point +
                              " that stands in " + where + ", and the overlay does not redirect folders"};
  }

  IoError cannot_tell(const std::string& why) const {
    return IoError{EOPNOTSUPP, "rename " + path_ + ": what the layers of the overlay at " + overlay_.mount_point +
                                   " hold at its place cannot be looked at: " + why};
  }

  const OverlayMount& overlay_;
  const FileInfo& folder_;
  std::string path_;
  std::string attributes_;  // the prefix of the overlay's own attributes
  std::vector<bool> seen_;  // by lower layer: in sight, once looked at
};

// Why the overlay that holds the folder `path` (whose metadata is `folder`)
// keeps it from being renamed, or why that cannot be told; none when it
// renames it.
std::optional<IoError> overlay_refusal(const std::string& path, const FileInfo& folder) {
  // The mount table names mount points by their canonical paths.
  const auto name = last_component(path);
  char* resolved = ::realpath(containing_directory(path).c_str(), nullptr);
  if (!name || resolved == nullptr) {
    std::free(resolved);
    return IoError{EOPNOTSUPP, "rename " + path + ": the folder that holds it cannot be resolved"};
  }
  const std::string canonical = join_path(resolved, *name);
  std::free(resolved);
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  const auto overlay = mountinfo ? find_overlay_mount(*mountinfo, folder.mount, folder.device, canonical)
                                 : std::nullopt;
  if (!overlay) {
    return IoError{EOPNOTSUPP, "rename " + path + ": the mount table does not show the overlay that holds it"};
  }
  bool redirects = false;
  if (overlay->redirects_folders) {
    redirects = *overlay->redirects_folders;
  } else if (const auto fallback = read_small_file("/sys/module/overlay/parameters/redirect_dir")) {
    // The mount shows the mode only where it differs from the module's;
    // where the module does not say either, the folders are taken as not
    // redirected.
    redirects = fallback->starts_with('Y');
  }
  if (redirects) return std::nullopt;
  // An overlay without an upper layer changes nothing: the calls that
  // would are refused as on any read-only volume.
  if (overlay->upper_layer.empty()) return std::nullopt;
  // Its place in the layers: its path below the overlay's own folder.
  const auto below_mount = relative_path(overlay->mount_point, canonical);
  if (!below_mount) {
    return IoError{EOPNOTSUPP, "rename " + path + ": it lies outside the overlay at " + overlay->mount_point};
  }
  std::string in_layer = *below_mount;
  if (auto root = relative_path("/", overlay->root)) in_layer = join_path(*root, in_layer);
  return OverlayLookup(*overlay, folder, path).refusal(in_layer);
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd() const { return fd_; }
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  IoResult<void> append(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error("write", path_));
      }
      if (n == 0) return std::unexpected(IoError{EIO, "write made no progress: " + path_});
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(last_error("fsync", path_));
    return {};
  }

  IoResult<void> start_writeback() override {
    if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
      return std::unexpected(last_error("sync_file_range", path_));
    }
    return {};
  }

  IoResult<void> set_mode(std::uint32_t mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(last_error("fchmod", path_));
    return {};
  }

  IoResult<void> close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(last_error("close", path_));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  IoResult<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error("read", path_));
    }
  }

  IoResult<FileInfo> info() override { return statx_info(fd_, "", AT_EMPTY_PATH, "fstat", path_); }

  IoResult<void> link_to(const std::string& new_path) override {
    if (has_nul(new_path)) return std::unexpected(nul_error(new_path));
    // The descriptor's entry in /proc names the open inode; following it
    // links that inode even if the path has been replaced since it was
    // opened (linking by descriptor directly needs a privilege).
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, new_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::unexpected(last_error("link", new_path));
    }
    return {};
  }

  IoResult<void> copy_to(WritableFile& to) override {
    auto* posix = dynamic_cast<PosixWritableFile*>(&to);
    if (posix != nullptr && ::ioctl(posix->fd(), FICLONE, fd_) == 0) return {};
    off_t offset = 0;
    bool in_kernel = posix != nullptr;
    std::vector<char> buffer;
    for (;;) {
      if (in_kernel) {
        const ssize_t n = ::copy_file_range(fd_, &offset, posix->fd(), nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        // Where the kernel cannot copy, or a filter of system calls (some
        // sandboxes) refuses the call with EPERM, reading and writing does
        // the copy: a target the system really refuses fails in the write.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EPERM) {
          return std::unexpected(last_error("copy", path_));
        }
        in_kernel = false;  // go on from `offset` by reading and writing
      }
      if (buffer.empty()) buffer.resize(1 << 20);
      const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error("read", path_));
      }
      if (n == 0) return {};
      if (auto written = to.append(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
        return written;
      }
      offset += n;
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Opens `path` with `flags` (creating with the bits `created`, less the
// umask's) and, with `regular_only`, keeps the descriptor only when it is a
// regular file.
IoResult<int> open_checked(const std::string& path, int flags, bool regular_only, mode_t created = 0644) {
  const int fd = ::open(path.c_str(), flags, created);
  if (fd < 0) return std::unexpected(last_error("open", path));
  struct stat st {};
  IoError error;
  if (::fstat(fd, &st) != 0) {
    error = last_error("fstat", path);
  } else if (regular_only && !S_ISREG(st.st_mode)) {
    error = IoError{EINVAL, "not a regular file: " + path};
  } else {
    return fd;
  }
  ::close(fd);
  return std::unexpected(std::move(error));
}

class PosixHeldLock final : public HeldLock {
 public:
  explicit PosixHeldLock(int fd) : fd_(fd) {}
  ~PosixHeldLock() override { ::close(fd_); }  // closing the descriptor lets go

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(AccessCalls access) : access_(access) {}

  IoResult<FileInfo> lstat(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    return statx_info(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, "lstat", path);
  }

  IoResult<FileInfo> stat(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    return statx_info(AT_FDCWD, path.c_str(), 0, "stat", path);
  }

  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path, WriteMode mode) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case WriteMode::CreateNew:
      case WriteMode::CreatePrivate: flags |= O_CREAT | O_EXCL; break;
      case WriteMode::Truncate: flags |= O_CREAT | O_TRUNC; break;
      case WriteMode::Append: flags |= O_CREAT | O_APPEND; break;
    }
    // The bits are the new inode's from its first moment: no narrowing
    // afterwards leaves a window in which another account opens it.
    const mode_t created = mode == WriteMode::CreatePrivate ? 0600 : 0644;
    auto fd = open_checked(path, flags, /*regular_only=*/true, created);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::make_unique<PosixWritableFile>(*fd, path);
  }

  IoResult<std::unique_ptr<ReadableFile>> open_readable(const std::string& path, bool follow_links) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    // O_NONBLOCK changes nothing for regular files and directories; it
    // only keeps a FIFO from waiting for a writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (!follow_links) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(last_error("open", path));
    return std::make_unique<PosixReadableFile>(fd, path);
  }

  IoResult<void> rename(const std::string& from, const std::string& to) override {
    if (has_nul(from) || has_nul(to)) return std::unexpected(nul_error(has_nul(from) ? from : to));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error("rename", from));
    return {};
  }

  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override {
    if (has_nul(from) || has_nul(to)) return std::unexpected(nul_error(has_nul(from) ? from : to));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(last_error("rename", from));
    }
    return {};
  }

  IoResult<void> link(const std::string& existing, const std::string& new_path) override {
    if (has_nul(existing) || has_nul(new_path)) {
      return std::unexpected(nul_error(has_nul(existing) ? existing : new_path));
    }
    // No AT_SYMLINK_FOLLOW: a link at `existing` is linked itself, never
    // what it points to.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0) {
      return std::unexpected(last_error("link", new_path));
    }
    return {};
  }

  IoResult<void> remove_file(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error("unlink", path));
    return {};
  }

  IoResult<std::string> read_link(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(last_error("readlink", path));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);  // may have been cut short
    }
  }

  IoResult<void> create_symlink(const std::string& target, const std::string& path) override {
    if (has_nul(target) || has_nul(path)) return std::unexpected(nul_error(has_nul(target) ? target : path));
    if (::symlink(target.c_str(), path.c_str()) != 0) return std::unexpected(last_error("symlink", path));
    return {};
  }

  IoResult<void> create_directory(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(last_error("mkdir", path));
    return {};
  }

  IoResult<void> remove_directory(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error("rmdir", path));
    return {};
  }

  IoResult<std::vector<std::string>> list_directory(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error("opendir", path));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      IoError error = last_error("opendir", path);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) {
      errno = read_errno;
      return std::unexpected(last_error("readdir", path));
    }
    return names;
  }

  IoResult<void> sync_directory(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error("open", path));
    const int rc = ::fsync(fd);
    IoError error;
    if (rc != 0) error = last_error("fsync", path);
    ::close(fd);
    if (rc != 0) return std::unexpected(std::move(error));
    return {};
  }

  IoResult<void> set_read_only(const std::string& path, bool read_only) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error("lstat", path));
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError{ELOOP, "symbolic link: " + path});
    mode_t mode = st.st_mode & 07777;
    mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(last_error("chmod", path));
    return {};
  }

  IoResult<void> set_mode(const std::string& base, const std::string& path, std::uint32_t mode) override {
    if (has_nul(base) || has_nul(path)) return std::unexpected(nul_error(has_nul(base) ? base : path));
    const auto below = components_below(base, path);
    if (!below || std::find(below->begin(), below->end(), "..") != below->end()) {
      return std::unexpected(IoError{EINVAL, "not below " + base + ": " + path});
    }
    // Every step is a descriptor that only names an entry (O_PATH), which
    // needs no more than the search of the folders on the way: a folder
    // being opened up may lack even its owner's read bit.
    Descriptor at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::unexpected(last_error("open", base));
    for (std::size_t i = 0; i < below->size(); ++i) {
      const std::string name((*below)[i]);
      const bool last = i + 1 == below->size();
      const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
      Descriptor next(::openat(at.get(), name.c_str(), flags));
      if (next.get() < 0) {
        IoError error = last_error("open", path);
        // A link in a folder's place answers "not a folder": it is a link.
        struct stat st {};
        if (error.code == ENOTDIR && ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          error = IoError{ELOOP, "symbolic link on the way to " + path};
        }
        return std::unexpected(std::move(error));
      }
      at = std::move(next);
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return std::unexpected(last_error("fstat", path));
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError{ELOOP, "symbolic link: " + path});
    // Such a descriptor's bits change through its entry in /proc (fchmod
    // refuses it); following that entry reaches the inode that was found,
    // whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(at.get());
    if (::chmod(self.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
      IoError error = last_error("chmod", path);
      // Without /proc the descriptor's entry is missing, not the file.
      if (error.code == ENOENT) error = IoError{EOPNOTSUPP, "chmod " + path + ": no /proc to reach it by"};
      return std::unexpected(std::move(error));
    }
    return {};
  }

  IoResult<void> check_folder_writable(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    // The effective ids, as the calls that would change the folder are
    // judged. A filter of system calls (some sandboxes) may refuse the newer
    // call that takes them with EPERM, which is then no verdict on the
    // folder: the older call, which every filter lets through, is asked
    // instead. It judges the real ids, the same as the effective ones for
    // this program, which never changes its ids; a folder it refuses too is
    // refused for a reason of its own (an immutable folder: EPERM).
    if (access_.effective(path.c_str(), W_OK | X_OK) == 0) return {};
    if (errno != EPERM && errno != ENOSYS) return std::unexpected(last_error("access", path));
    if (access_.real(path.c_str(), W_OK | X_OK) != 0) return std::unexpected(last_error("access", path));
    return {};
  }

  IoResult<void> check_entry_removable(const std::string& path) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    auto entry = lstat(path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const std::string holder = containing_directory(path);
    if (auto writable = check_folder_writable(holder); !writable) return writable;
    auto folder = stat(holder);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const IoError refused{EPERM, "remove " + path + ": " + std::strerror(EPERM)};
    if (folder->immutable || folder->append_only || entry->immutable || entry->append_only) {
      return std::unexpected(refused);
    }
    // A sticky folder: only the entry's or the folder's owner (or the
    // super-user) takes an entry out of it.
    const auto self = static_cast<std::uint32_t>(::geteuid());
    if ((folder->mode & S_ISVTX) != 0 && self != 0 && entry->owner != self && folder->owner != self) {
      return std::unexpected(refused);
    }
    return {};
  }

  IoResult<void> check_folder_renamable(const std::string& path) override {
    auto overlay = on_an_overlay(path);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    // Every other file system renames a folder within its mount.
    if (!*overlay) return {};
    auto folder = lstat(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (folder->kind != FileKind::Directory) return {};
    if (auto refused = overlay_refusal(path, *folder)) return std::unexpected(std::move(*refused));
    return {};
  }

  IoResult<bool> mount_spans_devices(const std::string& path) override { return on_an_overlay(path); }

  // Whether the file system holding `path` is an overlay.
  static IoResult<bool> on_an_overlay(const std::string& path) {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    struct statfs volume {};
    if (::statfs(path.c_str(), &volume) != 0) return std::unexpected(last_error("statfs", path));
    return volume.f_type == OVERLAYFS_SUPER_MAGIC;
  }

  IoResult<std::unique_ptr<HeldLock>> lock(const std::string& path, LockTarget target, LockWait wait) override {
    if (has_nul(path)) return std::unexpected(nul_error(path));
    // Read-only is enough for flock; O_NONBLOCK keeps a FIFO at the path
    // from holding the open.
    const int flags = target == LockTarget::Directory ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                                      : O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    auto fd = open_checked(path, flags, /*regular_only=*/target == LockTarget::File);
    if (!fd) return std::unexpected(std::move(fd.error()));
    const int operation = LOCK_EX | (wait == LockWait::DontWait ? LOCK_NB : 0);
    for (;;) {
      if (::flock(*fd, operation) == 0) return std::make_unique<PosixHeldLock>(*fd);
      if (errno != EINTR) break;
    }
    IoError error = last_error("flock", path);
    ::close(*fd);
    return std::unexpected(std::move(error));
  }

 private:
  AccessCalls access_;
};

int effective_access(const char* path, int mode) {
  // Straight to the system call: the C library's own answer to a refused
  // one would be a guess of its own.
  const long rc = ::syscall(SYS_faccessat2, AT_FDCWD, path, mode, AT_EACCESS);
  return rc == 0 ? 0 : -1;
}

int real_access(const char* path, int mode) {
  const long rc = ::syscall(SYS_faccessat, AT_FDCWD, path, mode);
  return rc == 0 ? 0 : -1;
}

}  // namespace

AccessCalls system_access_calls() { return AccessCalls{&effective_access, &real_access}; }

std::unique_ptr<FileSystem> posix_file_system_with(AccessCalls access) {
  return std::make_unique<PosixFileSystem>(access);
}

FileSystem& posix_file_system() {
  static PosixFileSystem fs(system_access_calls());
  return fs;
}

}  // namespace kestrune::platform
