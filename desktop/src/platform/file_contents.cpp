#include "platform/file_contents.h"

#include <cerrno>
#include <vector>

namespace kestrune::platform {

IoResult<std::string> read_to_end(ReadableFile& file, std::uint64_t limit, std::uint64_t expected_size) {
  std::string out;
  // Room for the whole file at once: growing by doubling would hold up to
  // twice a large document (an installed manifest) while it is read.
  // A size past the limit fails anyway, without the room.
  if (expected_size <= limit && expected_size < out.max_size())
    out.reserve(static_cast<std::size_t>(expected_size));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    if (*n > limit - out.size()) return std::unexpected(IoError{EFBIG, "file larger than allowed"});
    out.append(buffer.data(), *n);
  }
}

IoResult<std::string> read_whole_file(FileSystem& fs, const std::string& path, bool follow_links,
                                      std::uint64_t limit) {
  auto file = fs.open_readable(path, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_to_end(**file, limit);
}

std::optional<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::uint64_t limit,
                                             bool follow_links) {
  auto file = fs.open_readable(path, follow_links);
  if (!file) return std::nullopt;
  const auto info = (*file)->info();
  if (!info || info->kind != FileKind::Regular || info->size > limit) return std::nullopt;
  auto text = read_to_end(**file, limit, info->size);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kestrune::platform
