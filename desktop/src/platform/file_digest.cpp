/*
 * Hashes a regular file in chunks and compares files with a known size and SHA-256. file_matches
 * looks at the metadata first, so that a file of the wrong kind or size costs no hashing.
 */
#include "platform/file_digest.h"

#include <cerrno>
#include <vector>

#include "common/sha256.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

IoResult<FileDigest> digest_file(FileSystem& fs, const std::string& path) {
  auto file = fs.open_readable(path, /*follow_links=*/false);
  if (!file) return std::unexpected(std::move(file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(std::move(info.error()));
  // Judged on the open file, so what the path names by now does not matter.
  if (info->kind != FileKind::Regular) return std::unexpected(IoError{EINVAL, "not a regular file: " + path});
  Sha256 hash;
  std::vector<char> buffer(kBufferSize);
  FileDigest out;
  for (;;) {
    auto n = (*file)->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hash.update(buffer.data(), *n);
    // Counts the bytes that were hashed, so size and hash describe the same content even if the
    // file changes meanwhile.
    out.size += *n;
  }
  out.sha256 = Sha256Digest(hash.finish());
  return out;
}

bool file_matches(FileSystem& fs, const std::string& path, std::uint64_t size, const Sha256Digest& sha256) {
  auto info = fs.lstat(path);
  if (!info || info->kind != FileKind::Regular || info->size != size) return false;
  auto digest = digest_file(fs, path);
  // The size is compared again because the file may have changed or been replaced since the lstat.
  return digest && digest->size == size && digest->sha256 == sha256;
}

}  // namespace kestrune::platform
