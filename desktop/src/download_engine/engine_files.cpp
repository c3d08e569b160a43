#include "download_engine/engine_files.h"

#include <cerrno>

namespace kestrune {

std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

platform::IoResult<void> ensure_directories(platform::FileSystem& fs, const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  auto info = fs.stat(dir);
  if (info) {
    if (info->kind == platform::FileKind::Directory) return {};
    return std::unexpected(platform::IoError{ENOTDIR, "not a directory: " + dir});
  }
  if (!info.error().not_found()) return std::unexpected(std::move(info.error()));
  const std::string parent = parent_directory(dir);
  if (auto made = ensure_directories(fs, parent); !made) return made;
  auto made = fs.create_directory(dir);
  if (!made) {
    if (!made.error().already_exists()) return made;
    return {};  // another worker made it meanwhile
  }
  return fs.sync_directory(parent.empty() ? "." : parent);
}

platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open_writable(path, platform::WriteMode::Append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

}  // namespace kestrune
