// Small file steps the download engine takes through the FileSystem
// interface.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kestrune::download_engine {

// The part file of a target (platform::part_path): the folder and the name
// are the target's as its caller spelt it, cut at the last '/'.
std::string part_file_of(std::string_view target);

// Flushes a file already on disk (opened for appending, so nothing changes).
platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path);

}  // namespace kestrune::download_engine
