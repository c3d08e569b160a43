/*
 * Checks the probe at two levels. The mount lookup and the file-system classes run on fixed text,
 * so their results do not depend on the machine. Probing and cloning run on real folders, where
 * the expected answer comes from a second, separate attempt at cloning, and on file systems
 * mounted for the test when that is possible. The failure lines are read back through a TestEnv
 * that is handed a probe with a mount table of the test's choosing.
 */
#include "platform/volume_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::platform {
namespace {

// The fifth field is the mount point and the type follows the lone "-". The lines vary what stands
// between them: no optional field, one or two. \040 is an escaped space, and the broken line must
// be passed over without losing the one after it.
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
  // An empty table holds no path, and a relative path lies under no mount point, not even "/".
  EXPECT_FALSE(find_mount("", "/a"));
  EXPECT_FALSE(find_mount(kMountinfo, "relative/path"));
}

// The shown name follows the support, not the type: ext4 reads "NTFS" because it has hard links.
// An unsupported type keeps its own name in upper case, so an empty one stays empty.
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

// What the kernel does when a file of a few bytes in `folder` is cloned
// into another file there.
bool kernel_clones(const std::string& folder) {
  // Named files with content, where clones_in uses unnamed empty ones, so that the two answers are
  // reached differently. O_EXCL refuses names left by an earlier call, which is why both are
  // unlinked before returning: the tests call this more than once on a folder.
  const std::string a = folder + "/clone-from", b = folder + "/clone-to";
  const int from = ::open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int to = ::open(b.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_TRUE(from >= 0 && to >= 0) << folder;
  EXPECT_EQ(::write(from, "bytes", 5), 5);
  // The ioctl is made on the file that receives the clone; the source is its argument.
  const bool cloned = ::ioctl(to, FICLONE, from) == 0;
  ::close(from);
  ::close(to);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return cloned;
}

TEST(VolumeProbe, ProbesARealDirectory) {
  testing::TempDir tmp;
  const auto info = SystemVolumeProbe().probe(tmp.str());
  ASSERT_TRUE(info) << info.error().line;
  EXPECT_FALSE(info->filesystem.empty());
  EXPECT_EQ(info->clones, kernel_clones(tmp.str()));
  // Asking leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Whether a folder's volume clones files is what the kernel does there: on
// the test's own file system, and on file systems made for the test, each
// where it can be made here (the kernel knows it and its mkfs is installed).
TEST(VolumeProbe, AVolumeClonesWhereTheKernelClonesFiles) {
  testing::TempDir tmp;
  EXPECT_EQ(clones_in(tmp.str()), kernel_clones(tmp.str()));
  // A folder that cannot be opened answers no, without an error.
  EXPECT_FALSE(clones_in(tmp.str() + "/missing"));
  // The checks above need no mount and have run by now; the skip gives up only the file systems
  // made below.
  if (auto entered = testing::enter_private_mounts(); !entered) {
    GTEST_SKIP() << "no mount namespace of the test's own can be made here: " << entered.error();
  }
  // xfs stands here twice because its type alone does not settle the answer: reflink=1 clones,
  // reflink=0 does not.
  const struct {
    std::string name;
    std::string type;
    std::vector<std::string> options;
    bool clones;
  } volumes[] = {
      {"tmpfs", "tmpfs", {}, false},
      {"btrfs", "btrfs", {}, true},
      {"xfs-reflink", "xfs", {"-m", "reflink=1"}, true},
      {"xfs-plain", "xfs", {"-m", "reflink=0,crc=1"}, false},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.name);
    const std::string at = (tmp / v.name).string();
    std::filesystem::create_directory(at);
    // The image lies beside the mount point, not in it, where the mount would cover it.
    auto mounted = v.type == "tmpfs" ? testing::PrivateMount::tmpfs(at)
                                     : testing::PrivateMount::image(at + ".img", v.type, 320 << 20, at, v.options);
    // A file system that cannot be made here is reported and passed over, not failed.
    if (!mounted) {
      std::cout << "not asked of " << v.name << ": " << mounted.error() << "\n";
      continue;
    }
    // The first check holds the table to what the kernel does, the second holds the probe to the
    // table. If both fail, suspect the table or the mount before the probe.
    EXPECT_EQ(kernel_clones(at), v.clones);
    EXPECT_EQ(clones_in(at), v.clones);
  }
}

TEST(VolumeProbe, FailuresWriteTheirLineAndAreUnavailable) {
  testing::TempDir tmp;
  // With no mount table to read, the probe finds no mount and stops before statvfs.
  const SystemVolumeProbe no_mounts((tmp / "missing-mountinfo").string());
  testing::TestEnv env;
  env.use_volumes(no_mounts);
  EXPECT_EQ(env.probe_volume(tmp.str()).error(), InstallationError::FilesystemUnavailable);
  // The line quotes the path after realpath, so this match needs a temporary directory whose path
  // has no links in it.
  EXPECT_EQ(env.lines(), std::vector<std::string>{"GetVolumePathNameW failed for \"" + tmp.str() + "\""});

  const std::string mountinfo = (tmp / "mountinfo").string();
  // One mount at "/" holds any absolute path, so the lookup succeeds and the failure moves on to
  // statvfs.
  std::ofstream(mountinfo) << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const SystemVolumeProbe probe(mountinfo);
  env.use_volumes(probe);
  env.clear_lines();
  // realpath fails on a missing path, which is then probed as given. The quote in its name shows
  // the escaping in the line.
  const std::string missing = tmp.str() + "/no\"such";
  EXPECT_EQ(env.probe_volume(missing).error(), InstallationError::FilesystemUnavailable);
  EXPECT_EQ(env.lines(), std::vector<std::string>{"GetVolumeInformationW or GetDiskFreeSpaceExW failed for \"" +
                                                  tmp.str() + "/no\\\"such\""});
}

}  // namespace
}  // namespace kestrune::platform
