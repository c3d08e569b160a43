#include "platform/mountinfo.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace kestrune::platform {
namespace {

// Overlays as the kernel shows them: a "lowerdir=" as it was typed (its own
// escapes, \: and \\, written again with the table's \ooo), layers added
// one by one ("lowerdir+=", a colon left as it is), layers of data only
// ("::", "datadir+="), a folder of an overlay mounted on its own elsewhere.
constexpr std::string_view kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "69 22 0:40 / /srv/game rw,relatime - overlay overlay "
    "rw,lowerdir=/img/l\\134:1\\040two\\134\\054x:/img/base::/img/data,upperdir=/u,workdir=/w,uuid=on\n"
    "70 22 0:41 / /srv/new\\040game rw shared:7 - overlay none "
    "rw,lowerdir+=/img/a\\054b:c,lowerdir+=/img/d,datadir+=/img/e,upperdir=/u2,workdir=/w2,redirect_dir=on\n"
    "71 22 0:40 /saves /mnt/saves rw - overlay overlay rw,lowerdir=/img/x,upperdir=/u,workdir=/w,redirect_dir=follow\n"
    "72 22 0:40 / /srv/game/inner rw - overlay overlay rw,lowerdir=/img/inner,upperdir=/u3,workdir=/w3\n"
    "broken line\n"
    "73 22 0:42 / /srv/plain rw - tmpfs tmpfs rw\n";

TEST(Mountinfo, FindsTheOverlayThatHoldsAPathAndReadsItsLayers) {
  const OverlayMount game{"/srv/game", "/", {"/img/l:1 two,x", "/img/base"}, std::nullopt};
  const OverlayMount fresh{"/srv/new game", "/", {"/img/a,b:c", "/img/d"}, true};
  const OverlayMount saves{"/mnt/saves", "/saves", {"/img/x"}, false};
  const OverlayMount inner{"/srv/game/inner", "/", {"/img/inner"}, std::nullopt};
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_overlay_mount(kMountinfo, c.mount, c.device, c.path), c.found) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::platform
