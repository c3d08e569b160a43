/*
 * Derives the part file path of a target and flushes a file that is already on disk through a
 * newly opened append handle.
 */
#include "download_engine/engine_files.h"

#include "platform/part_path.h"

namespace kestrune::download_engine {

std::string part_file_of(std::string_view target) {
  // For "a/b.bin" this is 2: the folder "a/" keeps its slash.
  const std::size_t name_start = target.rfind('/') + 1;  // 0 when there is no '/'
  return platform::part_path(target.substr(0, name_start), target.substr(name_start));
}

platform::IoResult<void> sync_existing_file(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.open_writable(path, platform::WriteMode::Append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

}  // namespace kestrune::download_engine
