#include "platform/volume_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_env.h"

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
      {"/mnt/usb", "/mnt/usb", "exfat"},  // the later, stacked mount wins
      {"/mnt/usb/games/title", "/mnt/usb", "exfat"},
      {"/mnt/usbx/title", "/mnt/usbx", "nfs"},  // whole components only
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
  using enum VolumeSupport;
  const struct {
    std::string_view fstype;
    std::string_view name;
    VolumeSupport support;
  } cases[] = {
      {"exfat", "EXFAT", Copies},    {"ext4", "NTFS", HardLinks},         {"xfs", "NTFS", HardLinks},
      {"btrfs", "NTFS", HardLinks},  {"tmpfs", "NTFS", HardLinks},        {"overlay", "NTFS", HardLinks},
      {"ntfs3", "NTFS", HardLinks},  {"zfs", "NTFS", HardLinks},          {"vfat", "VFAT", Unsupported},
      {"nfs4", "NFS4", Unsupported}, {"fuseblk", "FUSEBLK", Unsupported}, {"fuse.sshfs", "FUSE.SSHFS", Unsupported},
      {"", "", Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filesystem_class(c.fstype), c.name) << c.fstype;
    EXPECT_EQ(filesystem_support(c.fstype), c.support) << c.fstype;
  }
}

TEST(VolumeProbe, ProbesARealDirectory) {
  testing::TempDir tmp;
  const auto info = SystemVolumeProbe().probe(tmp.str());
  ASSERT_TRUE(info) << info.error().line;
  EXPECT_FALSE(info->filesystem.empty());
}

TEST(VolumeProbe, FailuresWriteTheirLineAndAreUnavailable) {
  testing::TempDir tmp;
  const SystemVolumeProbe no_mounts((tmp / "missing-mountinfo").string());
  testing::TestEnv env;
  env.use_volumes(no_mounts);
  EXPECT_EQ(env.probe_volume(tmp.str()).error(), InstallationError::FilesystemUnavailable);
  EXPECT_EQ(env.lines(), std::vector<std::string>{"GetVolumePathNameW failed for \"" + tmp.str() + "\""});

  const std::string mountinfo = (tmp / "mountinfo").string();
  std::ofstream(mountinfo) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const SystemVolumeProbe probe(mountinfo);
  env.use_volumes(probe);
  env.clear_lines();
  const std::string missing = tmp.str() + "/no\"such";
  EXPECT_EQ(env.probe_volume(missing).error(), InstallationError::FilesystemUnavailable);
  EXPECT_EQ(env.lines(), std::vector<std::string>{"GetVolumeInformationW or GetDiskFreeSpaceExW failed for \"" +
                                                  tmp.str() + "/no\\\"such\""});
}

}  // namespace
}  // namespace kestrune::platform
