// The file operations the test file systems tell apart, by the calls of
// platform::FileSystem and of the files it opens, with the names a rule or
// a trigger gives them ("rename_no_replace", "remove_file", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::testing {

enum class FsOp : std::uint8_t {
  Lstat,
  Stat,
  OpenWritable,
  OpenReadable,
  Append,  // a write through an open file
  Sync,    // a flush of an open file
  Close,
  Read,  // a read of an open file, or the metadata of the open file
  Rename,
  RenameNoReplace,
  Link,  // a hard link, by path or of an open file
  Copy,  // a whole file written from an open file
  RemoveFile,
  ReadLink,
  CreateSymlink,
  CreateDirectory,
  RemoveDirectory,
  ListDirectory,
  SyncDirectory,
  SetReadOnly,     // a change of the permission bits (set_read_only, set_mode by path or of an open file)
  CheckWritable,   // a question about permissions (a folder's, an entry's removal): nothing changes
  CheckRenamable,  // whether the system renames a folder within its mount: nothing changes
  CheckSpans,      // whether a mount renames across the devices its entries report: nothing changes
  Lock,            // an advisory lock taken (the lock file it may create is ours, not the disk's content)
};

// True for operations that change what is on disk (the fault-injecting
// file system counts them towards the k of fail_mutation and crash_after).
bool is_mutation(FsOp op);

// "lstat", "open_writable", "rename_no_replace", "check_folder_writable"...
std::string_view op_name(FsOp op);
// The operation of that name; none for an unknown name.
std::optional<FsOp> op_named(std::string_view name);

}  // namespace kestrune::testing
