#include "platform/mountinfo.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace kestrune::platform {
namespace {

// Overlays as the kernel shows them: a "lowerdir=" as it was typed (its own
// escapes, \: and \\, written again with the table's \ooo), layers added
// one by one ("lowerdir+=", a colon left as it is), layers of data only
// ("::", "datadir+="), a folder of an overlay mounted on its own elsewhere,
// and one mounted with an empty source, which the kernel writes as two
// blanks in a row.
constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "69 22 0:40 / /srv/game rw,relatime - overlay overlay "
    "rw,lowerdir=/img/l\\134:1\\040two\\134\\054x:/img/base::/img/data,upperdir=/u,workdir=/w,uuid=on\n"
    "70 22 0:41 / /srv/new\\040game rw shared:7 - overlay none "
    "rw,lowerdir+=/img/a\\054b:c,lowerdir+=/img/d,datadir+=/img/e,upperdir=/u2,workdir=/w2,redirect_dir=on\n"
    "71 22 0:40 /saves /mnt/saves rw - overlay overlay rw,lowerdir=/img/x,upperdir=/u,workdir=/w,redirect_dir=follow\n"
    "72 22 0:40 / /srv/game/inner rw - overlay overlay rw,lowerdir=/img/inner,upperdir=/u3,workdir=/w3\n"
    "broken line\n"
    "73 22 0:42 / /srv/plain rw - tmpfs tmpfs rw\n"
    "74 22 0:43 / /srv/sourceless rw,relatime - overlay  "
    "rw,lowerdir=/img/s,upperdir=/u4,workdir=/w4,redirect_dir=off,userxattr\n";

TEST(Mountinfo, FindsTheOverlayThatHoldsAPathAndReadsItsLayers) {
  const OverlayMount game{"/srv/game", "/", {"/img/l:1 two,x", "/img/base"}, "/u", std::nullopt, false};
  const OverlayMount fresh{"/srv/new game", "/", {"/img/a,b:c", "/img/d"}, "/u2", true, false};
  const OverlayMount saves{"/mnt/saves", "/saves", {"/img/x"}, "/u", false, false};
  const OverlayMount inner{"/srv/game/inner", "/", {"/img/inner"}, "/u3", std::nullopt, false};
  const OverlayMount sourceless{"/srv/sourceless", "/", {"/img/s"}, "/u4", false, true};
  const struct {
    std::string_view name;
    std::uint64_t mount;
    std::uint64_t device;
    std::string_view path;
    std::optional<OverlayMount> found;
  } cases[] = {
      {"by its id", 69, 0, "/srv/game/data/dirf", game},
      {"by its id, layers added one by one", 70, 0, "/srv/new game/data", fresh},
      {"by its id, a folder of it mounted elsewhere", 71, 0, "/mnt/saves/slot", saves},
      {"an id of no overlay", 73, 0, "/srv/plain/data", std::nullopt},
      {"an id not in the table", 99, 0, "/srv/game/data", std::nullopt},
      {"an id whose mount point does not hold the path", 69, 0, "/srv/gamer/data", std::nullopt},
      {"by its device", 0, makedev(0, 40), "/srv/game/data", game},
      {"by its device, the longest mount point", 0, makedev(0, 40), "/srv/game/inner/data", inner},
      {"by its device, mounted elsewhere", 0, makedev(0, 40), "/mnt/saves", saves},
      {"by a device no overlay holds the path on", 0, makedev(0, 40), "/srv/new game/data", std::nullopt},
      {"by its id, its source empty", 74, 0, "/srv/sourceless/data", sourceless},
      {"by its device, its source empty", 0, makedev(0, 43), "/srv/sourceless/data", sourceless},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_overlay_mount(kMountinfo, c.mount, c.device, c.path), c.found) << c.name;
  }
}

// Every field of a line as written, an empty one included; a line cut
// short before the separator is no mount.
TEST(Mountinfo, KeepsEveryFieldOfALineAnEmptyOneIncluded) {
  const std::vector<MountLine> lines = mount_lines(kMountinfo);
  ASSERT_EQ(lines.size(), 7u);
  const MountLine& sourceless = lines.back();
  EXPECT_EQ(sourceless.id, "74");
  EXPECT_EQ(sourceless.device, "0:43");
  EXPECT_EQ(sourceless.mount_point, "/srv/sourceless");
  EXPECT_EQ(sourceless.type, "overlay");
  EXPECT_EQ(sourceless.super_options, "rw,lowerdir=/img/s,upperdir=/u4,workdir=/w4,redirect_dir=off,userxattr");
  EXPECT_EQ(lines[1].super_options.substr(0, 12), "rw,lowerdir=");
}

// The mount of an open descriptor, as /proc/self/fdinfo tells it; none
// where the text does not.
TEST(Mountinfo, ReadsTheMountOfAnOpenDescriptor) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> mount;
  } cases[] = {
      {"pos:\t0\nflags:\t012100000\nmnt_id:\t69\nino:\t5\n", 69},
      {"pos:\t0\nflags:\t0100000\nmnt_id:\t1234567\n", 1234567},
      {"pos:\t0\nflags:\t0100000\nino:\t5\n", std::nullopt},
      {"pos:\t0\nmnt_id:\tnone\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fdinfo_mount_id(c.text), c.mount) << c.text;
}

}  // namespace
}  // namespace kestrune::platform
