// Reading what an update session relies on, through the Env only: whether a
// file holds a given content, and whether two entries are the same. Every
// file is judged on its open descriptor, so a FIFO, a device or a file
// swapped after a first look can neither hang the program nor pass for what
// it is not; nothing is read past the size that is expected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/sha256_digest.h"
#include "platform/env.h"

namespace kestrune::update {

// Pieces a file is hashed in.
inline constexpr std::size_t kHashBlockSize = 256 << 10;

// Whether the open file is a regular file of `sizeBytes` bytes whose SHA-256
// is `sha256`. Reads at most `sizeBytes` bytes and one more to see the end.
platform::IoResult<bool> open_file_matches(platform::ReadableFile& file, const Sha256Digest& sha256,
                                           std::uint64_t sizeBytes);

// The open file's bytes, from where it stands, appended to `to` as they are
// read and hashed, so that what is written is exactly what was checked;
// whether they are the content, as `open_file_matches` answers. A file that
// is not is partly copied: the caller drops the copy.
platform::IoResult<bool> copy_if_matches(platform::ReadableFile& source, platform::WritableFile& to,
                                         const Sha256Digest& sha256, std::uint64_t sizeBytes);

// The file at `path` opened (links followed) when it is a regular file of
// `sizeBytes` bytes, its content unread; null when it is not. A path whose
// metadata or opening fails: FilesystemUnavailable.
std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_sized(const std::string& path,
                                                                                  std::uint64_t sizeBytes,
                                                                                  platform::Env& env);

// The file at `path` opened (links followed) when it holds the content, so
// that the caller links or copies exactly what was checked; null when it
// does not (a directory, another kind of file, another size or digest).
// A path whose metadata, opening or reading fails: FilesystemUnavailable.
std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_matches(const std::string& path,
                                                                                    const Sha256Digest& sha256,
                                                                                    std::uint64_t sizeBytes,
                                                                                    platform::Env& env);

// The same answer as a yes or no.
std::expected<bool, UpdateError> file_matches_entry(const std::string& path, const Sha256Digest& sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env);

// Both paths must be present (else INSTALLATION_FILESYSTEM_UNAVAILABLE).
// False when either is a folder or a link, or the lengths differ; otherwise
// whether the two contents are equal.
std::expected<bool, UpdateError> files_identical(const std::string& a, const std::string& b, platform::Env& env);

// `a` and `b` are the same entry, links not followed: two files with equal
// content, two links holding the same text, or two folders holding
// identical entries under the same names.
std::expected<bool, UpdateError> entries_identical(const std::string& a, const std::string& b, platform::Env& env);

}  // namespace kestrune::update
