#include "platform/volume_probe.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/text.h"

namespace kestrune::platform {
namespace {

// File systems that give what an installation relies on: hard links for
// paths sharing one object, an atomic rename that replaces its target, and
// files beyond 4 GiB.
constexpr std::string_view kFullFeatured[] = {"ntfs",  "ntfs3", "ext2", "ext3",  "ext4",   "xfs",
                                              "btrfs", "f2fs",  "zfs",  "tmpfs", "overlay"};

// Mount points escape blanks, tabs, line ends and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1];
      const char b = field[i + 2];
      const char c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const std::size_t end = line.find(' ', pos);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

bool is_component_prefix(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return path.starts_with('/');
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string canonical_or_given(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

std::optional<MountEntry> find_mount(std::string_view mountinfo, std::string_view path) {
  std::optional<MountEntry> best;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    const std::size_t end = mountinfo.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? mountinfo.size() : end;
    const std::vector<std::string_view> fields = split_fields(mountinfo.substr(pos, stop - pos));
    pos = stop + 1;
    // id parent major:minor root mount-point options [optional...] - type source super
    if (fields.size() < 7) continue;
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    std::string mount_point = unescape_mount_field(fields[4]);
    if (!is_component_prefix(mount_point, path)) continue;
    if (best && mount_point.size() < best->mount_point.size()) continue;
    best = MountEntry{std::move(mount_point), std::string(fields[separator + 1])};
  }
  return best;
}

VolumeSupport filesystem_support(std::string_view fstype) {
  if (fstype == "exfat") return VolumeSupport::Copies;
  for (const std::string_view name : kFullFeatured) {
    if (fstype == name) return VolumeSupport::HardLinks;
  }
  return VolumeSupport::Unsupported;
}

std::string filesystem_class(std::string_view fstype) {
  switch (filesystem_support(fstype)) {
    case VolumeSupport::HardLinks: return "NTFS";
    case VolumeSupport::Copies: return "EXFAT";
    case VolumeSupport::Unsupported: break;
  }
  return text::ascii_uppercase(fstype);
}

SystemVolumeProbe::SystemVolumeProbe(std::string mountinfo_path) : mountinfo_path_(std::move(mountinfo_path)) {}

std::expected<VolumeInfo, VolumeProbeFailure> SystemVolumeProbe::probe(const std::string& path) const {
  const std::string probed = canonical_or_given(path);
  std::optional<MountEntry> mount;
  if (probed.find('\0') == std::string::npos) {
    if (const auto mountinfo = read_small_file(mountinfo_path_)) {
      mount = find_mount(*mountinfo, probed);
    }
  }
  if (!mount) {
    return std::unexpected(
        VolumeProbeFailure{"GetVolumePathNameW failed for " + text::quote_for_diagnostic(probed)});
  }
  struct statvfs st {};
  if (::statvfs(probed.c_str(), &st) != 0) {
    return std::unexpected(VolumeProbeFailure{"GetVolumeInformationW or GetDiskFreeSpaceExW failed for " +
                                              text::quote_for_diagnostic(probed)});
  }
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t block_size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  std::uint64_t available = std::numeric_limits<std::uint64_t>::max();
  if (block_size == 0 || blocks <= available / block_size) available = blocks * block_size;
  return VolumeInfo{filesystem_class(mount->fstype), available, filesystem_support(mount->fstype)};
}

}  // namespace kestrune::platform
