#include "update/file_checks.h"

#include <vector>

#include "common/sha256.h"

namespace kestrune::update {
namespace {

using platform::FileKind;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// A regular file opened with links followed and looked at on its
// descriptor; null when the path names something else.
std::expected<std::unique_ptr<platform::ReadableFile>, platform::IoError> open_regular(const std::string& path,
                                                                                      platform::Env& env) {
  auto file = env.files().open_readable(path, /*follow_links=*/true);
  if (!file) return std::unexpected(std::move(file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->kind != FileKind::Regular) return nullptr;
  return std::move(*file);
}

}  // namespace

std::optional<std::string> read_bounded_document(const std::string& path, std::uint64_t limit,
                                                 platform::Env& env) {
  auto file = open_regular(path, env);
  if (!file || *file == nullptr) return std::nullopt;
  auto info = (**file).info();
  if (!info || info->size > limit) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(info->size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = (**file).read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (out.size() + *n > limit) return std::nullopt;  // grown since it was looked at
    out.append(buffer.data(), *n);
  }
  return out;
}

platform::IoResult<bool> open_file_matches(platform::ReadableFile& file, std::string_view sha256,
                                           std::uint64_t sizeBytes) {
  auto info = file.info();
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->kind != FileKind::Regular || info->size != sizeBytes) return false;
  Sha256 hash;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlockSize, sizeBytes + 1)));
  std::uint64_t left = sizeBytes;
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
    left -= *n;
  }
  return hash.finish_hex() == sha256;
}

std::expected<std::unique_ptr<platform::ReadableFile>, UpdateError> open_if_matches(
    const std::string& path, std::string_view sha256, std::uint64_t sizeBytes, platform::Env& env) {
  auto info = env.files().stat(path);
  if (!info) return std::unexpected(kUnavailable);
  if (info->kind != FileKind::Regular || info->size != sizeBytes) return nullptr;
  auto file = open_regular(path, env);
  if (!file) return std::unexpected(kUnavailable);
  if (*file == nullptr) return nullptr;
  auto matches = open_file_matches(**file, sha256, sizeBytes);
  if (!matches) return std::unexpected(kUnavailable);
  if (!*matches) return nullptr;
  return std::move(*file);
}

std::expected<bool, UpdateError> file_matches_entry(const std::string& path, std::string_view sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env) {
  auto file = open_if_matches(path, sha256, sizeBytes, env);
  if (!file) return std::unexpected(file.error());
  return *file != nullptr;
}

std::expected<std::string, UpdateError> sha256_file(const std::string& path, platform::Env& env) {
  auto file = open_regular(path, env);
  if (!file || *file == nullptr) return std::unexpected(kUnavailable);
  Sha256 hash;
  std::vector<char> buffer(kHashBlockSize);
  for (;;) {
    auto n = (**file).read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(kUnavailable);
    if (*n == 0) break;
    hash.update(buffer.data(), *n);
  }
  return hash.finish_hex();
}

}  // namespace kestrune::update
