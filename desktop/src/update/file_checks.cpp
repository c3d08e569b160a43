/*
 * Compares files with an expected size and SHA-256, or with each other. A single loop,
 * read_matching, does the reading against a digest, with or without a copy being written. The
 * checks that take a path build on one another: one narrows by kind and size, the next hashes the
 * handle it got back, the last reduces that handle to yes or no. Their answers have three states:
 * an error for failed I/O, null or false for a mismatch, and otherwise the handle or true. The
 * comparisons of two paths look at the entries themselves and treat equal digests as equal
 * content.
 */
#include "update/file_checks.h"

#include <memory>
#include <span>
#include <vector>

#include "common/sha256.h"
#include "platform/directories.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"

namespace kestrune::update {
namespace {

using platform::FileKind;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// A regular file opened with links followed and looked at on its
// descriptor, with its size there; null when the path names something else.
struct OpenedRegular {
  std::unique_ptr<platform::ReadableFile> file;
  std::uint64_t size = 0;
};
std::expected<OpenedRegular, platform::IoError> open_regular(const std::string& path, platform::Env& env) {
  auto file = env.files().open_readable(path, /*follow_links=*/true);
  if (!file) return std::unexpected(std::move(file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(std::move(info.error()));
  // The handle just opened is destroyed on this return, and the caller sees a null file rather
  // than an error.
  if (info->kind != FileKind::Regular) return OpenedRegular{};
  return OpenedRegular{std::move(*file), info->size};
}

}  // namespace

namespace {

// The block a file is read into, one per thread and kept for its life: no
// allocation and no zeroing for each file checked.
std::span<char> hash_block() {
  // The bytes start out indeterminate, so only the first n that a read reports may be used. Every
  // call on a thread gets the same block: its content lasts only until the next check there.
  thread_local const std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kHashBlockSize);
  return {block.get(), kHashBlockSize};
}

// The file's bytes read once, hashed, and appended to `copy` when given;
// whether they are a regular file of `sizeBytes` bytes whose SHA-256 is
// `sha256`. Reads at most `sizeBytes` bytes and one more to see the end.
platform::IoResult<bool> read_matching(platform::ReadableFile& file, const Sha256Digest& sha256,
                                       std::uint64_t sizeBytes, platform::WritableFile* copy) {
  auto info = file.info();
  if (!info) return std::unexpected(std::move(info.error()));
  // A wrong size is answered without reading. The loop still looks for the end itself, since the
  // file can grow or shrink after this.
  if (info->kind != FileKind::Regular || info->size != sizeBytes) return false;
  Sha256 hash;
  const std::span<char> buffer = hash_block();
  std::uint64_t left = sizeBytes;
  // A read may return less than asked, so progress is counted by what came back. For 600000 bytes
  // and full reads, the loop asks for 262144, 262144, 75712 and then 1. For a size of 0 the first
  // read is already the one that looks for the end.
  for (;;) {
    // Up to the expected size, then one byte more to see the end.
    const std::size_t want = left > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)) : 1;
    auto n = file.read(buffer.data(), want);
    if (!n) return std::unexpected(std::move(n.error()));
    if (left == 0) {
      if (*n != 0) return false;  // longer than it said
      break;
    }
    if (*n == 0) return false;  // shorter than it said
    hash.update(buffer.data(), *n);
    // Appended before the digest is known: a file of the right length but other content is copied
    // whole before the answer is false.
    if (copy != nullptr) {
      if (auto written = copy->append(std::string_view(buffer.data(), *n)); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    left -= *n;
  }
  return Sha256Digest(hash.finish()) == sha256;
}

}  // namespace

platform::IoResult<bool> open_file_matches(platform::ReadableFile& file, const Sha256Digest& sha256,
                                           std::uint64_t sizeBytes) {
  return read_matching(file, sha256, sizeBytes, nullptr);
}

platform::IoResult<bool> copy_if_matches(platform::ReadableFile& source, platform::WritableFile& to,
                                         const Sha256Digest& sha256, std::uint64_t sizeBytes) {
  return read_matching(source, sha256, sizeBytes, &to);
}

std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_sized(const std::string& path,
                                                                                  std::uint64_t sizeBytes,
                                                                                  platform::Env& env) {
  // A folder or a FIFO gets its null here, before any open. Opening looks the name up a second
  // time, so kind and size are tested again on the handle.
  auto info = env.files().stat(path);
  if (!info) return std::unexpected(kUnavailable);
  if (info->kind != FileKind::Regular || info->size != sizeBytes) return nullptr;
  auto opened = open_regular(path, env);
  if (!opened) return std::unexpected(kUnavailable);
  if (opened->file == nullptr || opened->size != sizeBytes) return nullptr;
  return std::move(opened->file);
}

std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_matches(const std::string& path,
                                                                                    const Sha256Digest& sha256,
                                                                                    std::uint64_t sizeBytes,
                                                                                    platform::Env& env) {
  auto file = open_if_sized(path, sizeBytes, env);
  // Passes on an error and a null alike, as neither leaves a file to hash.
  if (!file || *file == nullptr) return file;
  auto matches = open_file_matches(**file, sha256, sizeBytes);
  if (!matches) return std::unexpected(kUnavailable);
  if (!*matches) return nullptr;
  // The check has read this handle to its end, and read takes no offset: a caller that wants the
  // bytes has to go back to the start first.
  return std::move(*file);
}

std::expected<bool, UpdateError> file_matches_entry(const std::string& path, const Sha256Digest& sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env) {
  auto file = open_if_matches(path, sha256, sizeBytes, env);
  if (!file) return std::unexpected(file.error());
  return *file != nullptr;
}

std::expected<bool, UpdateError> files_identical(const std::string& a, const std::string& b, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  // This stat follows links while the lstat below does not. A link to a missing file is therefore
  // an error, and a link to an existing one is false.
  if (!fs.stat(a) || !fs.stat(b)) return std::unexpected(kUnavailable);
  auto ia = fs.lstat(a);
  auto ib = fs.lstat(b);
  if (!ia || !ib) return std::unexpected(kUnavailable);
  if (ia->kind != FileKind::Regular || ib->kind != FileKind::Regular || ia->size != ib->size) return false;
  auto ha = platform::digest_file(fs, a);
  if (!ha) return std::unexpected(kUnavailable);
  auto hb = platform::digest_file(fs, b);
  if (!hb) return std::unexpected(kUnavailable);
  return ha->sha256 == hb->sha256;
}

std::expected<bool, UpdateError> entries_identical(const std::string& a, const std::string& b, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  // Pairs still to compare, kept here instead of in recursion, so deep folders do not use up the
  // call stack. The first mismatch or error met ends the walk and decides the answer.
  std::vector<std::pair<std::string, std::string>> stack{{a, b}};
  while (!stack.empty()) {
    // Moved out into a pair of its own, so that x and y outlive the pop and the pushes below.
    const auto [x, y] = std::move(stack.back());
    stack.pop_back();
    auto ix = fs.lstat(x);
    auto iy = fs.lstat(y);
    if (!ix || !iy) return std::unexpected(kUnavailable);
    if (ix->kind != iy->kind) return false;
    switch (ix->kind) {
      case FileKind::Regular: {
        auto same = files_identical(x, y, env);
        if (!same || !*same) return same;
        break;
      }
      case FileKind::Symlink: {
        auto tx = fs.read_link(x);
        auto ty = fs.read_link(y);
        if (!tx || !ty) return std::unexpected(kUnavailable);
        // The text alone counts: links holding "a" and "./a" differ even where both lead to the
        // same file.
        if (*tx != *ty) return false;
        break;
      }
      case FileKind::Directory: {
        auto nx = platform::list_directory_sorted(fs, x);
        auto ny = platform::list_directory_sorted(fs, y);
        if (!nx || !ny) return std::unexpected(kUnavailable);
        // Both lists are sorted, so equal sets of names compare equal, and one loop over the names
        // can then serve both sides.
        if (*nx != *ny) return false;
        for (const auto& name : *nx) stack.emplace_back(platform::join_path(x, name), platform::join_path(y, name));
        break;
      }
      // Two FIFOs or devices are never the same entry, not even one path compared with itself.
      case FileKind::Other: return false;
    }
  }
  return true;
}

}  // namespace kestrune::update
