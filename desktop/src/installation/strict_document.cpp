#include "installation/strict_document.h"

#include "platform/file_contents.h"

namespace kestrune::installation {

std::optional<std::string> read_document_bounded(platform::FileSystem& fs,
                                                 const std::string& path, std::uint64_t limit) {
  const auto info = fs.lstat(path);
  if (!info || info->kind != platform::FileKind::Regular || info->size > limit) {
    return std::nullopt;
  }
  auto file = fs.open_readable(path, /*follow_links=*/false);
  if (!file) return std::nullopt;
  // The file is checked again through the open handle: it may have been
  // swapped or grown since the first look.
  const auto opened = (*file)->info();
  if (!opened || opened->kind != platform::FileKind::Regular || opened->size > limit) {
    return std::nullopt;
  }
  auto text = platform::read_to_end(**file, limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kestrune::installation
