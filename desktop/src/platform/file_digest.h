// Size and SHA-256 of a file's bytes, read once from the start.
#pragma once

#include <cstdint>
#include <string>

#include "common/sha256_digest.h"

#include "platform/file_system.h"

namespace kestrune::platform {

struct FileDigest {
  std::uint64_t size = 0;
  Sha256Digest sha256;
};

// Reads a regular file without following a link at it. Anything else (a
// link, a directory, a FIFO, a device) fails without a read.
IoResult<FileDigest> digest_file(FileSystem& fs, const std::string& path);

// True when the file is a regular file (not a link) of exactly `size` bytes
// whose SHA-256 is `sha256`. Stops reading as soon as the size is wrong.
bool file_matches(FileSystem& fs, const std::string& path, std::uint64_t size, const Sha256Digest& sha256);

}  // namespace kestrune::platform
