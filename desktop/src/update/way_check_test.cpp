#include "update/way_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::update {
namespace {

// An entry lies on the root's volume where the system renames it there: on
// the root's mount where the system tells mounts (a bind mount shares the
// root's device and refuses), and there on the root's device (a btrfs
// subvolume is a device of its own on the root's mount), unless the mount
// spans devices (an overlay shows its files on its layers' devices and
// renames them all the same); else on the root's device. A refusal says
// why in a line that names the entry.
TEST(WayCheck, AnEntryIsOnTheRootsVolumeWhenTheSystemRenamesItThere) {
  const struct {
    std::string name;
    std::function<void(testing::FaultInjectingFileSystem&, const std::string& root)> report;
    bool on_volume;
  } rows[] = {
      {"as the disk shows it", [](auto&, const auto&) {}, true},
      {"another volume", [](auto& disk, const auto&) { disk.report_device("/data/file", 4242); }, false},
      {"another device, the root's mount, an overlay (a file of another layer)",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_device("/data/file", 4242);
         disk.report_spans_devices(root, true);
       },
       true},
      {"another device, the root's mount (a subvolume)",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_device("/data/file", 4242);
         disk.report_spans_devices(root, false);
       },
       false},
      {"the root's device, another mount (a bind mount)",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_mount("/data/file", 8);
       },
       false},
      {"the root's device, another mount, an overlay",
       [](auto& disk, const auto& root) {
         disk.report_mount(root, 7);
         disk.report_mount("/data/file", 8);
         disk.report_spans_devices(root, true);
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
    auto way = WayCheck::on_root_volume(root, env, {});
    ASSERT_TRUE(way);
    const auto info = way->on_volume(file);
    EXPECT_EQ(info.has_value(), row.on_volume);
    if (!info) {
      EXPECT_EQ(info.error(), UpdateError(InstallationError::FilesystemUnavailable));
      EXPECT_EQ(
          env.lines_starting("downloader: the file \"" + file + "\" cannot be moved: it lies on another ").size(),
          1u)
          << ::testing::PrintToString(env.lines());
    } else {
      EXPECT_EQ(env.lines(), std::vector<std::string>{});
    }
  }
}

// The folders the step renames into and out of besides the root's entries
// (the session's backups, its staging folder) lie on the root's volume
// too: one on a mount of its own refuses the step before it begins, with a
// line that names it, whether the folders below it exist yet or not.
TEST(WayCheck, TheFoldersTheStepMovesIntoLieOnTheRootsVolume) {
  testing::TempDir tmp;
  const std::string root = tmp.str();
  const std::string metadata = (tmp / ".kestrune").string();
  const std::string backups = (tmp / ".kestrune/update-backups/s1").string();
  const std::string staging = (tmp / ".kestrune/update-staging/s1").string();
  std::filesystem::create_directories(staging);
  const struct {
    std::string name;
    std::string mounted;  // a folder on a mount of its own
    std::string named;    // the folder the line names; none when on the root's volume
  } rows[] = {
      {"all on the root's mount", "", ""},
      {"the metadata folder", "/.kestrune", metadata},
      {"the staging folder", "/update-staging/s1", staging},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FaultInjectingFileSystem disk;
    disk.report_mount(root, 7);
    if (!row.mounted.empty()) disk.report_mount(row.mounted, 8);
    testing::TestEnv env(disk);
    auto way = WayCheck::on_root_volume(root, env, {backups, staging});
    EXPECT_EQ(way.has_value(), row.named.empty());
    if (!row.named.empty()) {
      EXPECT_EQ(way.error(), UpdateError(InstallationError::FilesystemUnavailable));
      EXPECT_EQ(env.lines_starting("downloader: the folder \"" + row.named +
                                   "\" cannot be moved, nor anything into or out of it: it lies on another mount")
                    .size(),
                1u)
          << ::testing::PrintToString(env.lines());
    }
  }
}

}  // namespace
}  // namespace kestrune::update
