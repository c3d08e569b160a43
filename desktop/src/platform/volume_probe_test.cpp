#include "platform/volume_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 8:17 / /mnt/usb rw,relatime shared:5 - vfat /dev/sdb1 rw\n"
    "31 30 8:18 / /mnt/usb rw,relatime - exfat /dev/sdb2 rw\n"
    "32 22 0:40 / /mnt/my\\040games rw - ntfs3 /dev/sdc1 rw\n"
    "33 22 0:41 / /mnt/usbx rw - nfs server:/x rw\n"
    "broken line\n"
    "34 22 0:42 / /srv/fuse rw master:3 unbindable - fuse.sshfs host: rw\n";

TEST(VolumeProbe, FindsTheMountHoldingAPath) {
  const struct {
    std::string_view path;
    std::string_view mount_point;
    std::string_view fstype;
  } cases[] = {
      {"/home/user/games", "/", "ext4"},
      {"/mnt/usb", "/mnt/usb", "exfat"},           // the later, stacked mount wins
      {"/mnt/usb/games/title", "/mnt/usb", "exfat"},
      {"/mnt/usbx/title", "/mnt/usbx", "nfs"},     // whole components only
      {"/mnt/my games/title", "/mnt/my games", "ntfs3"},
      {"/srv/fuse/a", "/srv/fuse", "fuse.sshfs"},  // optional fields before "-"
  };
  for (const auto& c : cases) {
    const auto mount = find_mount(kMountinfo, c.path);
    ASSERT_TRUE(mount) << c.path;
    EXPECT_EQ(mount->mount_point, c.mount_point) << c.path;
    EXPECT_EQ(mount->fstype, c.fstype) << c.path;
  }
  EXPECT_FALSE(find_mount("", "/a"));
  EXPECT_FALSE(find_mount(kMountinfo, "relative/path"));
}

TEST(VolumeProbe, ReportsTheClassTheFileSystemBehavesAs) {
  const struct {
    std::string_view fstype;
    std::string_view name;
  } cases[] = {
      {"exfat", "EXFAT"}, {"ext4", "NTFS"},   {"xfs", "NTFS"},       {"btrfs", "NTFS"},
      {"tmpfs", "NTFS"},  {"overlay", "NTFS"}, {"ntfs3", "NTFS"},    {"zfs", "NTFS"},
      {"vfat", "VFAT"},   {"nfs4", "NFS4"},    {"fuseblk", "FUSEBLK"}, {"fuse.sshfs", "FUSE.SSHFS"},
  };
  for (const auto& c : cases) EXPECT_EQ(filesystem_class(c.fstype), c.name) << c.fstype;
}

TEST(VolumeProbe, ProbesARealDirectory) {
  testing::TempDir tmp;
  std::vector<std::string> lines;
  SystemVolumeProbe probe("/proc/self/mountinfo",
                          [&](std::string_view line) { lines.emplace_back(line); });
  const auto info = probe.probe_volume(tmp.str());
  ASSERT_TRUE(info) << (lines.empty() ? "" : lines[0]);
  EXPECT_FALSE(info->filesystem.empty());
  EXPECT_TRUE(lines.empty());
}

TEST(VolumeProbe, FailuresWriteTheirLineAndAreUnavailable) {
  testing::TempDir tmp;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };

  SystemVolumeProbe no_mounts((tmp / "missing-mountinfo").string(), sink);
  EXPECT_EQ(no_mounts.probe_volume(tmp.str()).error(), InstallationError::FilesystemUnavailable);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GetVolumePathNameW failed for \"" + tmp.str() + "\"");

  const std::string mountinfo = (tmp / "mountinfo").string();
  std::ofstream(mountinfo) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  SystemVolumeProbe probe(mountinfo, sink);
  const std::string missing = tmp.str() + "/no\"such";
  EXPECT_EQ(probe.probe_volume(missing).error(), InstallationError::FilesystemUnavailable);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "GetVolumeInformationW or GetDiskFreeSpaceExW failed for \"" + tmp.str() +
                          "/no\\\"such\"");
}

}  // namespace
}  // namespace kestrune::platform
