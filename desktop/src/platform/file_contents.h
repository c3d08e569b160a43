// The whole content of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace kestrune::platform {

// Reads from the file's current position to its end. More than `limit`
// bytes fails with EFBIG after reading at most `limit` + 1 bytes.
// `expected_size`, when the caller knows it, is reserved up front (a hint:
// a file of another size is still read whole).
IoResult<std::string> read_to_end(ReadableFile& file, std::uint64_t limit = UINT64_MAX,
                                  std::uint64_t expected_size = 0);

// Opens `path` and reads all of it, the same way.
IoResult<std::string> read_whole_file(FileSystem& fs, const std::string& path, bool follow_links,
                                      std::uint64_t limit = UINT64_MAX);

// The whole content of a regular file of at most `limit` bytes, judged on
// the open file, so that a file swapped or grown after a first look cannot
// pass, and a FIFO or a device is never waited on or read. None for a
// missing path, a directory or any other kind of file, a longer file, or a
// failed read. A link at the path is read through when `follow_links`,
// else refused.
std::optional<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::uint64_t limit,
                                             bool follow_links);

}  // namespace kestrune::platform
