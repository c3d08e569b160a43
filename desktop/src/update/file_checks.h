// Reading what an update session relies on, through the Env only: whole
// documents with a size limit, and whether a file holds a given content.
// Every file is opened with links followed and judged on the open
// descriptor, so a FIFO, a device or a file swapped after a first look can
// neither hang the program nor pass for what it is not; nothing is read past
// the size that is expected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "platform/env.h"

namespace kestrune::update {

// Pieces a file is hashed in.
inline constexpr std::size_t kHashBlockSize = 1 << 20;

// The whole text of a regular file of at most `limit` bytes (a link to one
// is read through). None for anything else: missing, a directory or another
// kind of file, longer, or unreadable.
std::optional<std::string> read_bounded_document(const std::string& path, std::uint64_t limit, platform::Env& env);

// Whether the open file is a regular file of `sizeBytes` bytes whose SHA-256
// is `sha256`. Reads at most `sizeBytes` bytes and one more to see the end.
platform::IoResult<bool> open_file_matches(platform::ReadableFile& file, std::string_view sha256,
                                           std::uint64_t sizeBytes);

// The file at `path` opened (links followed) when it holds the content, so
// that the caller links or copies exactly what was checked; null when it
// does not (a directory, another kind of file, another size or digest).
// A path whose metadata, opening or reading fails: FilesystemUnavailable.
std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_matches(
    const std::string& path, std::string_view sha256, std::uint64_t sizeBytes, platform::Env& env);

// The same answer as a yes or no.
std::expected<bool, UpdateError> file_matches_entry(const std::string& path, std::string_view sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env);

// The SHA-256 of a regular file (a link to one is read through), as 64
// lower-case hexadecimal digits. Anything else, or an open or read failure:
// FilesystemUnavailable.
std::expected<std::string, UpdateError> sha256_file(const std::string& path, platform::Env& env);

}  // namespace kestrune::update
