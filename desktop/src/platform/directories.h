// Creating a directory together with every missing parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace kestrune::platform {

enum class Durability : std::uint8_t {
  // New entries reach the disk whenever the system writes them back.
  Lazy,
  // The directory that holds each new directory is flushed at once, so the
  // new entry survives a power cut.
  Durable,
};

// Creates `path` and every missing parent. An existing directory (links
// followed) is success, also when another thread makes it meanwhile;
// something else in the way is ENOTDIR. An empty path names the working
// directory and needs nothing. When `created` is given, each directory this
// call created is appended to it, outermost first (also when a later one
// fails), so that a caller can take them away again.
IoResult<void> create_dir_all(FileSystem& fs, const std::string& path, Durability durability,
                              std::vector<std::string>* created = nullptr);

// The names in a directory (not following a link at `path`), sorted by
// their bytes.
IoResult<std::vector<std::string>> list_directory_sorted(FileSystem& fs, const std::string& path);

// Flushes every directory of `paths`, several at a time: the file system
// then commits their entries together, where one after the other each
// flush waits for a journal commit of its own. The first failure, if any,
// once every flush has ended.
IoResult<void> sync_directories(FileSystem& fs, const std::vector<std::string>& paths);

// Removes `path` and, when it is a directory, everything below it, deepest
// first. A symbolic link anywhere, `path` included, is removed itself and
// never followed, so nothing outside the tree is touched. A missing path is
// success.
IoResult<void> remove_tree(FileSystem& fs, const std::string& path);

}  // namespace kestrune::platform
