// Small file steps the download engine takes through the FileSystem
// interface.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace kestrune::download_engine {

// Flushes a file already on disk (opened for appending, so nothing changes).
platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path);

}  // namespace kestrune::download_engine
