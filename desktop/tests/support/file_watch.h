// Watches folders for entries arriving in them or leaving them (inotify),
// so that a test can act at the moment a process it runs reaches a point:
// a marker renamed into place, the k-th file moved out of a folder.
// Folders are watched one by one, not their subfolders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/processes.h"

namespace kestrune::testing {

class FileWatch {
 public:
  enum class Change : std::uint8_t { Arrived, Left, Removed };
  struct Event {
    std::filesystem::path folder;
    std::string name;
    Change change;
  };

  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches `folder` (false when it cannot); with `below`, every folder in
  // it too, as they stand now.
  bool watch(const std::filesystem::path& folder, bool below = false);

  // Reads events until `wanted` answers true for one (true) or the deadline
  // passes (false).
  bool wait_for(const std::function<bool(const Event&)>& wanted, Deadline deadline);

 private:
  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;
};

}  // namespace kestrune::testing
