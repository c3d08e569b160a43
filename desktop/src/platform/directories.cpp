#include "platform/directories.h"

#include <cerrno>
#include <vector>

#include "platform/path_components.h"

namespace kestrune::platform {

IoResult<void> create_dir_all(FileSystem& fs, const std::string& path, Durability durability) {
  // Walk up to the deepest ancestor that exists, then create downwards.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty()) {
    auto info = fs.stat(current);
    if (info) {
      if (info->kind != FileKind::Directory) {
        return std::unexpected(IoError{ENOTDIR, "not a directory: " + current});
      }
      break;
    }
    if (!info.error().not_found()) return std::unexpected(std::move(info.error()));
    missing.push_back(current);
    auto parent = parent_path(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = fs.create_directory(*it); !made) {
      // Made meanwhile by someone else, who also flushes its entry: fine
      // if it is a directory.
      auto info = fs.stat(*it);
      if (!info || info->kind != FileKind::Directory) return made;
      continue;
    }
    if (durability == Durability::Durable) {
      if (auto synced = fs.sync_directory(containing_directory(*it)); !synced) return synced;
    }
  }
  return {};
}

}  // namespace kestrune::platform
