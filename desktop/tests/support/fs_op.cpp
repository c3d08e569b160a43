/*
 * Classifies operations as mutating or not and converts between them and their text names. op_name
 * holds the only table of names; op_named searches through it, so both directions agree.
 */
#include "support/fs_op.h"

namespace kestrune::testing {

// Anything not listed, a new enumerator included, counts as no mutation. Adding one here shifts
// the k of tests that count mutations.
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

// Without a default case, compilers can warn when an enumerator has no name; "?" is left for
// values outside the enum.
std::string_view op_name(FsOp op) {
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
    case FsOp::CheckRenamable: return "check_folder_renamable";
    case FsOp::CheckSpans: return "mount_spans_devices";
    case FsOp::Lock: return "lock";
  }
  return "?";
}

std::optional<FsOp> op_named(std::string_view name) {
  // Relies on the enumerators running from 0 without gaps and on Lock being last: one added after
  // it would not be found. "stat" fails against "lstat" at 0 and matches at 1.
  for (int i = 0; i <= static_cast<int>(FsOp::Lock); ++i) {
    const auto op = static_cast<FsOp>(i);
    if (op_name(op) == name) return op;
  }
  return std::nullopt;
}

}  // namespace kestrune::testing
