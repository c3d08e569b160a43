#include "platform/volume_probe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/text.h"
#include "platform/mountinfo.h"

namespace kestrune::platform {
namespace {

// File systems that give what an installation relies on: hard links, an
// atomic rename that replaces its target, and files beyond 4 GiB.
constexpr std::string_view kFullFeatured[] = {"ntfs",  "ntfs3", "ext2", "ext3",  "ext4",   "xfs",
                                              "btrfs", "f2fs",  "zfs",  "tmpfs", "overlay"};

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
  for (const MountLine& line : mount_lines(mountinfo)) {
    std::string mount_point = unescape_mount_field(line.mount_point);
    if (!mount_point_holds(mount_point, path)) continue;
    if (best && mount_point.size() < best->mount_point.size()) continue;
    best = MountEntry{std::move(mount_point), std::string(line.type)};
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

// Asked, not guessed from the file system's type: xfs clones only when it
// was made with reflinks, an overlay as its upper layer does, a network
// file system as its server does. Two unnamed files are made in the folder
// (O_TMPFILE: nobody else sees them, and they go when closed) and the first
// is cloned, empty, into the second. Any refusal (a file system that cannot
// clone or make unnamed files, a folder this user may not write, a filter
// of system calls) answers no, which only counts more room than is needed.
bool clones_in(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return false;
  const int from = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (from < 0) return false;
  const int to = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const bool cloned = to >= 0 && ::ioctl(to, FICLONE, from) == 0;
  if (to >= 0) ::close(to);
  ::close(from);
  return cloned;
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
  return VolumeInfo{filesystem_class(mount->fstype), available, filesystem_support(mount->fstype),
                    clones_in(probed)};
}

}  // namespace kestrune::platform
