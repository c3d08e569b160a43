// A data directory that SQLite finds read-only, without touching its
// permissions (tests run as root, for whom permissions do not hold): a VFS
// in front of the default one refuses to create any file below the chosen
// directory, as the kernel refuses a read-only one. The store's connection
// keeps the file it has open, so reads go on and the next write, which needs
// its rollback journal, fails.
//
//   auto& faults = testing::sqlite_directory_faults();  // before the store opens
//   ... open the store ...
//   faults.make_read_only(data_directory);
//   ... a write fails ...
//   faults.clear();
#pragma once

#include <mutex>
#include <string>

namespace kestrune::testing {

class SqliteDirectoryFaults {
 public:
  // Creating a file below `directory` fails from now on.
  void make_read_only(std::string directory);
  void clear();
  // Whether creating `path` must fail.
  bool refuses(const char* path) const;

 private:
  mutable std::mutex mutex_;
  std::string read_only_;
};

// The faults of the shim, which is the default VFS from the first call on:
// connections opened afterwards go through it.
SqliteDirectoryFaults& sqlite_directory_faults();

}  // namespace kestrune::testing
