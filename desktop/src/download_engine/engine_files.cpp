#include "download_engine/engine_files.h"

#include <cerrno>

#include "platform/path_components.h"

namespace kestrune {

std::string containing_directory(const std::string& path) {
  auto parent = platform::parent_path(path);
  return parent && !parent->empty() ? std::move(*parent) : std::string(".");
}

platform::IoResult<void> ensure_directories(platform::FileSystem& fs, const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  auto info = fs.stat(dir);
  if (info) {
    if (info->kind == platform::FileKind::Directory) return {};
    return std::unexpected(platform::IoError{ENOTDIR, "not a directory: " + dir});
  }
  if (!info.error().not_found()) return std::unexpected(std::move(info.error()));
  const std::string parent = containing_directory(dir);
  if (auto made = ensure_directories(fs, parent); !made) return made;
  auto made = fs.create_directory(dir);
  if (!made) {
    if (!made.error().already_exists()) return made;
    return {};  // another worker made it meanwhile
  }
  return fs.sync_directory(parent);
}

platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open_writable(path, platform::WriteMode::Append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

}  // namespace kestrune
