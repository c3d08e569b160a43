#include "download_engine/engine_files.h"

namespace kestrune::download_engine {

platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open_writable(path, platform::WriteMode::Append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

}  // namespace kestrune::download_engine
