// The whole content of an open file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace kestrune::platform {

// Reads from the file's current position to its end. More than `limit`
// bytes fails with EFBIG after reading at most `limit` + 1 bytes.
IoResult<std::string> read_to_end(ReadableFile& file, std::uint64_t limit = UINT64_MAX);

// Opens `path` and reads all of it, the same way.
IoResult<std::string> read_whole_file(FileSystem& fs, const std::string& path, bool follow_links,
                                      std::uint64_t limit = UINT64_MAX);

}  // namespace kestrune::platform
