#include "update/way_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::update {
namespace {

// An entry lies on the root's volume where the system renames it there: on
// the root's mount where the system tells mounts (an overlay shows its
// files on its layers' devices and renames them all the same; a bind mount
// shares the root's device and refuses), else on the root's device.
TEST(WayCheck, AnEntryIsOnTheRootsVolumeWhenTheSystemRenamesItThere) {
  const struct {
    std::string name;
    std::function<void(testing::FaultInjectingFileSystem&, const std::string& root)> report;
    bool on_volume;
  } rows[] = {
      {"as the disk shows it", [](auto&, const auto&) {}, true},
      {"another volume", [](auto& disk, const auto&) { disk.report_device("/data/file", 4242); }, false},
      {"another device, the root's mount (an overlay's file)",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_device("/data/file", 4242);
       },
       true},
      {"the root's device, another mount (a bind mount)",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_mount("/data/file", 8);
       },
       false},
      {"another device, mounts not told",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 0);
         disk.report_device("/data/file", 4242);
       },
       false},
      {"the root's device, mounts not told", [](auto& disk, const auto& root) { disk.report_mount(root, 0); },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    const std::string root = tmp.str();
    const std::string file = (tmp / "data/file").string();
    testing::write_file(file, "content");
    testing::FaultInjectingFileSystem disk;
    row.report(disk, root);
    testing::TestEnv env(disk);
    auto way = WayCheck::on_root_volume(root, env);
    ASSERT_TRUE(way);
    const auto info = way->on_volume(file);
    EXPECT_EQ(info.has_value(), row.on_volume);
    if (!info) {
      EXPECT_EQ(info.error(), UpdateError(InstallationError::FilesystemUnavailable));
    }
  }
}

}  // namespace
}  // namespace kestrune::update
