/*
 * Puts a copy of SQLite's default VFS in front of it with the open call replaced, so that creating
 * files below one chosen directory can be made to fail. An open first asks the shared faults
 * object about its path; what is not refused goes on to the real VFS.
 */
#include "support/sqlite_faults.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace kestrune::testing {
namespace {

sqlite3_vfs* real_vfs = nullptr;

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite passes a null name for a temporary file; such an open is not refused.
  if (name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 && sqlite_directory_faults().refuses(name)) {
    // A file that exists already is opened as usual; only a new one needs
    // the directory to be writable.
    int exists = 0;
    if (real_vfs->xAccess(real_vfs, name, SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK || exists == 0) {
      // SQLite calls xClose after a failed open unless pMethods is null, and nothing was opened
      // here.
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
  }
  return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
}

}  // namespace

void SqliteDirectoryFaults::make_read_only(std::string directory) {
  std::lock_guard lock(mutex_);
  read_only_ = std::move(directory);
}

void SqliteDirectoryFaults::clear() {
  std::lock_guard lock(mutex_);
  read_only_.clear();
}

bool SqliteDirectoryFaults::refuses(const char* path) const {
  std::lock_guard lock(mutex_);
  if (read_only_.empty()) return false;
  const std::size_t n = read_only_.size();
  // The slash stops look-alikes: for "/t/data", "/t/data/x" is refused but "/t/data2/x" is not.
  return std::strncmp(path, read_only_.c_str(), n) == 0 && path[n] == '/';
}

SqliteDirectoryFaults& sqlite_directory_faults() {
  static SqliteDirectoryFaults faults;
  static sqlite3_vfs shim = [] {
    // Must run before the shim is registered as default: afterwards this lookup would return the
    // shim, and open_file would call itself.
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr) throw std::runtime_error("no default SQLite VFS");
    sqlite3_vfs copy = *real_vfs;
    copy.zName = "kestrune-test-faults";
    copy.xOpen = open_file;
    return copy;
  }();
  static const bool registered = [] {
    if (sqlite3_vfs_register(&shim, /*makeDflt=*/1) != SQLITE_OK) {
      throw std::runtime_error("cannot register the SQLite fault VFS");
    }
    return true;
  }();
  (void)registered;
  return faults;
}

}  // namespace kestrune::testing
