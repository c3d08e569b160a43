// Small file steps the download engine takes through the FileSystem
// interface.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace kestrune {

// The directory that holds the entry of a file's path: its parent, or "."
// for a bare name.
std::string containing_directory(const std::string& path);

// Creates every missing directory of `dir`, syncing the directory that
// holds each one it creates so that the new entry survives a power cut.
platform::IoResult<void> ensure_directories(platform::FileSystem& fs, const std::string& dir);

// Flushes a file already on disk (opened for appending, so nothing changes).
platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path);

}  // namespace kestrune
