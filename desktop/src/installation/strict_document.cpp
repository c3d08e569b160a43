#include "installation/strict_document.h"

#include <vector>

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
  std::string out;
  out.reserve(static_cast<std::size_t>(opened->size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = (*file)->read(buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (out.size() + *n > limit) return std::nullopt;
    out.append(buffer.data(), *n);
  }
  return out;
}

}  // namespace kestrune::installation
