/*
 * Clears away leftovers that a new run must not build on. The resolution's objects are indexed by
 * id, then each target is looked up there and checked by size and digest, and its part file by
 * length alone. The first failed read or removal ends the pass, and what was removed before it
 * stays removed.
 */
#include "download_engine/resumed_targets.h"

#include <unordered_map>

#include "download_engine/engine_files.h"
#include "platform/directories.h"
#include "platform/file_digest.h"

namespace kestrune::download_engine {
namespace {

// Whether the target holds its object: a regular file of its size (links
// are not followed), then its digest.
platform::IoResult<bool> holds_object(platform::FileSystem& fs, const std::string& path,
                                      const platform::FileInfo& info, const download_api::ResolvedObject& object) {
  if (info.kind != platform::FileKind::Regular || info.size != object.sizeBytes) return false;
  auto digest = platform::digest_file(fs, path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The size is compared again because the file may have changed between the lstat and the
  // hashing.
  return digest->size == object.sizeBytes && digest->sha256 == object.sha256;
}

}  // namespace

std::expected<void, TransferError> drop_untrusted_targets(platform::FileSystem& fs,
                                                          const download_api::ResolvedDownload& resolution,
                                                          const DownloadTargets& targets) {
  std::unordered_map<std::string_view, const download_api::ResolvedObject*> objects;
  // An id that repeats keeps its earlier entry. The map points into the resolution, so the loop
  // variable has to be a reference.
  for (const auto& object : resolution.objects) objects.try_emplace(object.storageObjectId.text(), &object);

  for (const auto& [id, target] : targets) {
    const auto found = objects.find(id.text());
    if (found == objects.end()) continue;
    const download_api::ResolvedObject& object = *found->second;
    if (const auto info = fs.lstat(target)) {
      auto held = holds_object(fs, target, *info, object);
      if (!held) return std::unexpected(TransferError::LocalIoFailed);
      // A whole tree is removed because a folder may stand where the file belongs.
      if (!*held && !platform::remove_tree(fs, target)) return std::unexpected(TransferError::LocalIoFailed);
    }
    const std::string part = part_file_of(target);
    // A part file up to the object's size stays, for the transfer to continue or verify.
    if (const auto info = fs.lstat(part); info && info->size > object.sizeBytes) {
      if (!platform::remove_tree(fs, part)) return std::unexpected(TransferError::LocalIoFailed);
    }
  }
  return {};
}

}  // namespace kestrune::download_engine
