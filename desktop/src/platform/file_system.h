// The file system behind one interface, the way the installation code and
// the download engine see it. The POSIX implementation is the real disk;
// tests wrap it to inject failures (a full disk, a refused rename, a crash
// after the k-th operation) without touching permissions.
//
// Paths are byte strings. Every open refuses to follow a symbolic link at
// the final component unless the caller asks to follow links, and every
// metadata read says whether it followed links.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// A failed system call: the errno value and what was being done, for
// diagnostic lines only.
struct IoError {
  int code = 0;  // errno
  std::string what;

  bool not_found() const;       // ENOENT or ENOTDIR
  bool already_exists() const;  // EEXIST
  bool cross_device() const;    // EXDEV: the two paths lie on different volumes
  // The file is busy or locked for a moment (EBUSY, ETXTBSY, EAGAIN,
  // EINTR): the same call may succeed shortly.
  bool transient() const;
  // EWOULDBLOCK: a lock asked for without waiting is held by another holder.
  bool lock_held_elsewhere() const;
  // EACCES, EPERM or EROFS: the system refuses this user the call, and
  // will until someone changes who may do what (an owner, a mode, a mount).
  bool permission_denied() const;
};

// The diagnostic form of a failed system call: the system's message and the
// error number, for example "No such file or directory (os error 2)". The
// path is left out; callers quote it themselves.
std::string describe(const IoError& error);

template <typename T>
using IoResult = std::expected<T, IoError>;

enum class FileKind : std::uint8_t {
  Regular,
  Directory,
  Symlink,  // a name-surrogate reparse point: never written through
  Other,    // devices, sockets, fifos
};

struct FileInfo {
  FileKind kind = FileKind::Regular;
  std::uint64_t size = 0;
  bool read_only = false;  // the owner's write bit is clear
  // Which volume holds the entry (a rename never crosses volumes), and which
  // file it is on that volume.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // last change of the content, since the epoch
  std::int64_t changed_ns = 0;   // last change of the content or the metadata (a rename, a mode)
  // The permission bits (07777: read, write and search of the owner, the
  // group and the others; set-user, set-group and sticky).
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;  // the account that owns the entry
  // Nothing may change the entry, its name included (chattr +i); or it may
  // only grow: a file appended to, a folder given new entries (chattr +a).
  // Either keeps the entry from being renamed or removed.
  bool immutable = false;
  bool append_only = false;
  // Which mount holds the entry: a bind mount has its own on the same
  // device, and a rename never crosses mounts. 0 where the system does not
  // tell.
  std::uint64_t mount = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual IoResult<void> append(std::string_view data) = 0;
  // Flushes the file's data and metadata to the disk (fsync).
  virtual IoResult<void> sync() = 0;
  // Starts writing the file's data to the disk without waiting for it, so
  // that a later sync finds it written or on its way. Only a hint; by
  // default nothing is done.
  virtual IoResult<void> start_writeback() { return {}; }
  // Sets the permission bits (mode & 07777) of the open file itself,
  // whatever its path names by now: nobody can swap a link in its way.
  virtual IoResult<void> set_mode(std::uint32_t mode) = 0;
  virtual IoResult<void> close() = 0;
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `size` bytes; 0 at the end of the file.
  virtual IoResult<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Metadata of the open file itself, whatever its path names by now.
  virtual IoResult<FileInfo> info() = 0;
  // A new name `new_path` for this very file (the inode that was opened and
  // checked, not what its path names by now); fails when `new_path` exists.
  virtual IoResult<void> link_to(const std::string& new_path) = 0;
  // Writes the whole content of this file, from its first byte whatever has
  // been read, into `to`: shared blocks where the file system can clone
  // them, else copied in the kernel, else read and written. Does not flush.
  virtual IoResult<void> copy_to(WritableFile& to) = 0;
};

// An exclusive advisory lock, held until this object goes. The kernel drops
// it when the process ends, however it ends, so a killed process never
// leaves it behind.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

enum class LockTarget : std::uint8_t {
  Directory,  // an existing directory, links followed
  File,       // a regular file, made empty when missing; a link is never followed
};

enum class LockWait : std::uint8_t {
  Wait,      // until every other holder has let go
  DontWait,  // fail at once (lock_held_elsewhere) while another holder has it
};

enum class WriteMode : std::uint8_t {
  CreateNew,  // fails if anything exists at the path
  // As CreateNew, readable and writable by its owner alone until its mode
  // is set (a umask may take away more, never give more): nothing written
  // before then can be read by another account, under that name or
  // through a descriptor opened meanwhile.
  CreatePrivate,
  Truncate,  // creates or empties a regular file
  Append,    // creates or appends to a regular file
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata of the path itself (a link is reported as Symlink).
  virtual IoResult<FileInfo> lstat(const std::string& path) = 0;
  // Metadata of what the path finally names, links followed.
  virtual IoResult<FileInfo> stat(const std::string& path) = 0;

  // Never follows a link at the final component.
  virtual IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path, WriteMode mode) = 0;
  // Never waits for a writer: a FIFO opens at once (and reads nothing), so
  // a caller can refuse what info() says is not a regular file.
  virtual IoResult<std::unique_ptr<ReadableFile>> open_readable(const std::string& path, bool follow_links) = 0;

  // Atomic replacing rename.
  virtual IoResult<void> rename(const std::string& from, const std::string& to) = 0;
  // Atomic rename that fails (already_exists) when the target exists.
  virtual IoResult<void> rename_no_replace(const std::string& from, const std::string& to) = 0;
  // A hard link; fails when `new_path` exists.
  virtual IoResult<void> link(const std::string& existing, const std::string& new_path) = 0;
  virtual IoResult<void> remove_file(const std::string& path) = 0;

  // The text a symbolic link holds (the link itself is read, never followed).
  virtual IoResult<std::string> read_link(const std::string& path) = 0;
  // A new symbolic link at `path` holding `target`; fails when `path` exists.
  virtual IoResult<void> create_symlink(const std::string& target, const std::string& path) = 0;

  // One level; fails (already_exists) when the path exists.
  virtual IoResult<void> create_directory(const std::string& path) = 0;
  // Only an empty directory.
  virtual IoResult<void> remove_directory(const std::string& path) = 0;
  // The names in a directory, without "." and "..", in no set order.
  virtual IoResult<std::vector<std::string>> list_directory(const std::string& path) = 0;
  // Flushes a directory's entries to disk, so renames and creations in it
  // survive a power cut.
  virtual IoResult<void> sync_directory(const std::string& path) = 0;

  // Sets or clears the read-only attribute (the owner's write bit).
  virtual IoResult<void> set_read_only(const std::string& path, bool read_only) = 0;
  // Sets the permission bits (mode & 07777) of the entry at `path`, which
  // lies below the folder `base`. `base` is reached as named (links on the
  // way to it followed: an installation behind a link is still itself);
  // below it, no link is followed: a link at `path` or in place of a folder
  // between `base` and `path` is refused (ELOOP), whenever another account
  // put it there, and the bits change on the entry that was found. A path
  // not below `base` (or `base` itself, or one that goes up with "..") is
  // refused (EINVAL).
  virtual IoResult<void> set_mode(const std::string& base, const std::string& path, std::uint32_t mode) = 0;

  // Whether this process may add, rename and remove entries in the folder
  // at `path` (links followed), as the system judges its user, without
  // trying: a folder of another account's, one made read-only or one on a
  // read-only volume fails with the system's answer (permission_denied).
  // Moving a folder into another folder needs the same of the moved folder
  // itself, whose ".." entry changes.
  virtual IoResult<void> check_folder_writable(const std::string& path) = 0;

  // Whether this process may take the entry at `path` (itself, not
  // followed) out of the folder that holds it, by a rename or a removal, as
  // the system judges it, without trying: the folder must be writable
  // (check_folder_writable), a folder that may only grow (append-only)
  // refuses, a sticky folder keeps an entry of another account from anyone
  // but the entry's or the folder's owner, and an immutable or append-only
  // entry can be neither renamed nor removed. A refusal is
  // permission_denied().
  virtual IoResult<void> check_entry_removable(const std::string& path) = 0;

  // Whether the system renames the folder at `path` (itself, not followed)
  // within its mount, without trying. An overlay renames a folder that
  // stands in its upper layer alone (made there, or made again through the
  // overlay, which hides what its lower layers hold at that place), and any
  // folder where it redirects folders (redirect_dir=on); one that a lower
  // layer holds too is refused with cross_device(). Where that cannot be
  // told (a lower layer out of this process's sight: under the overlay
  // itself, mounted over its own lower folder, or outside this process's
  // view, as in a container), the folder is refused with another error
  // whose text says why.
  virtual IoResult<void> check_folder_renamable(const std::string& path) = 0;

  // Whether the mount that holds the folder at `path` (links followed)
  // shows its entries on several devices and renames between them all the
  // same: an overlay, whose files report the devices of the layers they
  // stand in. Elsewhere a device of its own within one mount (a btrfs
  // subvolume) is one the system does not rename into or out of.
  virtual IoResult<bool> mount_spans_devices(const std::string& path) = 0;

  // Takes the exclusive advisory lock of `path`. Every holder excludes
  // every other: another process, and another lock of this process on the
  // same file. Only holders that ask for the lock are kept out; reading and
  // writing the path go on as before.
  virtual IoResult<std::unique_ptr<HeldLock>> lock(const std::string& path, LockTarget target, LockWait wait) = 0;
};

// The real disk.
FileSystem& posix_file_system();

}  // namespace kestrune::platform
