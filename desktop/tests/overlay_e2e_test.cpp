// An installation in an overlay, as a container or a live system holds it,
// through the headless driver and the fake store: the release installed,
// then made the lower layer of an overlay mounted at the installation's own
// path (so the saved record still names it), and the driver started again
// on it. The overlay renames the files of its lower layer (copying them up)
// but not its folders, unless it redirects folders (redirect_dir=on, off
// here by default): an update that needs such a folder moved is refused by
// its check, with a line that says why, as it is where the lower layer
// cannot be looked at.
//
// The mounts are made as root in a mount namespace of the test process's
// own, which the driver shares and which goes with the process; the tests
// are skipped where no such namespace or overlay can be made.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/prepared_session.h"
#include "support/private_mounts.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::read_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

// The installed release and two updates of it: one that turns a folder
// into a file (the folder and everything in it are set aside whole), and
// one of files alone, which changes, adds and deletes files, some in that
// folder.
struct Releases {
  Files base{{"game.exe", "the game, 1.0"},
             {"data/keep.bin", "in every release"},
             {"data/change.bin", "change of 1.0"},
             {"data/gone.bin", "gone from 1.1"},
             {"data/dirf/a.bin", "in the folder 1.1 makes a file"},
             {"data/dirf/deeper/b.bin", "below it"}};
  Files folder_to_file{{"game.exe", "the game, 1.1"},
                       {"data/keep.bin", "in every release"},
                       {"data/change.bin", "change of 1.1"},
                       {"data/new.bin", "new in 1.1"},
                       {"data/dirf", "a file of 1.1 where a folder stood"}};
  Files files_only{{"game.exe", "the game, 1.1"},
                   {"data/keep.bin", "in every release"},
                   {"data/change.bin", "change of 1.1"},
                   {"data/new.bin", "new in 1.1"},
                   {"data/dirf/a.bin", "changed in 1.1"},
                   {"data/dirf/deeper/b.bin", "below it"},
                   {"data/dirf/deeper/c.bin", "new in 1.1, below it"}};
};

class OverlayInstallations : public testing::DriverFixture {
 protected:
  void SetUp() override {
    for (const char* folder : {"games", "image", "layers/upper", "layers/work"}) {
      fs::create_directories(tmp / folder);
    }
    if (auto entered = testing::enter_private_mounts(); !entered) {
      GTEST_SKIP() << "no mount namespace of the test's own can be made here: " << entered.error();
    }
  }

  // A tmpfs at `at`: a file system of its own.
  std::expected<void, std::string> tmpfs(const fs::path& at) {
    auto mounted = testing::PrivateMount::tmpfs(at.string());
    if (!mounted) return std::unexpected(mounted.error());
    mounts.push_back(std::move(*mounted));
    return {};
  }

  // An overlay at `at` over the folder `lower`, its upper layer on the
  // temporary folder's file system.
  std::expected<void, std::string> overlay(const fs::path& at, const fs::path& lower) {
    auto mounted = testing::PrivateMount::overlay(at.string(), "lowerdir=" + lower.string() +
                                                                   ",upperdir=" + (tmp / "layers/upper").string() +
                                                                   ",workdir=" + (tmp / "layers/work").string());
    if (!mounted) return std::unexpected(mounted.error());
    mounts.push_back(std::move(*mounted));
    return {};
  }

  // The base release installed at `dest` by a driver that is then stopped,
  // with the store serving `update` (as the update and as the upgrade).
  void install(const Files& update) {
    start_store_on(releases.base, update, update, 67, {});
    DriverProcess driver = start_driver();
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    first = state(driver);
    original = files_below(dest.string());
    driver.finish(deadline_in(kPatience));
  }

  json state(DriverProcess& driver) { return call(driver, "downloader_installation_state")["ok"]; }

  // Checks and prepares the update; its session.
  std::string prepare(DriverProcess& driver) {
    const json checked = call(driver, "downloader_check_update");
    EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
    const json prepared = call(driver, "downloader_prepare_update");
    EXPECT_EQ(prepared["ok"]["status"], "PREPARED_LOCAL") << prepared.dump();
    return checked["ok"].value("sessionId", "");
  }

  // A release's files as installed, with the first installation's log.
  Files release_tree(const Files& release) const {
    Files out = release;
    out["kestrune-install.log"] = original.at("kestrune-install.log");
    return out;
  }

  // Every entry below the installation's root but its metadata folder,
  // which a check writes its session into (copied up to the upper layer,
  // which changes the root's own time of change).
  std::map<std::string, testing::EntryState> installation_state() const {
    auto state = testing::tree_state(dest.string());
    std::erase_if(state,
                  [](const auto& entry) { return entry.first.empty() || entry.first.starts_with(".kestrune"); });
    return state;
  }

  bool logged(const std::string& line) const {
    return read_file_bytes(driver_log()).find(line) != std::string::npos;
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  json first;
  Files original;
  std::vector<testing::PrivateMount> mounts;  // taken away before the temporary folder goes
};

// Lower and upper layer on one file system: the folder the update turns
// into a file stands in the lower layer, which the kernel would not rename.
// The check refuses the update up front and says why; nothing is changed.
TEST_F(OverlayInstallations, AFolderOfTheImageRefusesTheCheckWithAReason) {
  install(releases.folder_to_file);
  if (HasFatalFailure()) return;
  fs::rename(dest, tmp / "image/game");
  fs::create_directory(dest);
  if (auto mounted = overlay(dest, tmp / "image/game"); !mounted) {
    GTEST_SKIP() << "no overlay can be mounted here: " << mounted.error();
  }
  DriverProcess driver = start_driver();
  const auto before = installation_state();

  EXPECT_EQ(call(driver, "downloader_check_update")["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_TRUE(logged("downloader: the folder \"" + (dest / "data/dirf").string() +
                     "\" cannot be moved: it stands in a lower layer of an overlay, and this overlay does not "
                     "rename such folders"))
      << read_file_bytes(driver_log());
  EXPECT_EQ(installation_state(), before);
  EXPECT_EQ(files_below(dest.string()), original);
  EXPECT_EQ(state(driver), first);
  driver.finish(deadline_in(kPatience));
}

// The lower layer on another file system (a tmpfs): the overlay shows its
// files on a device of their own, and renames them all the same. An update
// of files alone is applied byte for byte, and rolled back so too.
TEST_F(OverlayInstallations, FilesOfAnImageOnAnotherFileSystemAreUpdatedAndRolledBack) {
  if (auto mounted = tmpfs(tmp / "games"); !mounted) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.error();
  }
  install(releases.files_only);
  if (HasFatalFailure()) return;
  // Mounted over its own folder, as a live system's image is.
  if (auto mounted = overlay(dest, dest); !mounted) {
    GTEST_SKIP() << "no overlay can be mounted here: " << mounted.error();
  }
  DriverProcess driver = start_driver();

  const std::string session = prepare(driver);
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", session}})["error"], "DOWNLOAD_API_UNAVAILABLE");
  EXPECT_EQ(state(driver)["status"], "INSTALLED_LOCAL");
  EXPECT_EQ(files_below(dest.string()), release_tree(releases.files_only));

  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", session}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest.string()), original);
  driver.finish(deadline_in(kPatience));
}

// An installation made inside an overlay (whose lower layer is a tmpfs)
// lies in its upper layer alone, whose folders the overlay renames: the
// update that turns a folder into a file goes through.
TEST_F(OverlayInstallations, AnInstallationMadeInsideTheOverlayHasItsFolderTurnedIntoAFile) {
  if (auto mounted = tmpfs(tmp / "image"); !mounted) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.error();
  }
  if (auto mounted = overlay(tmp / "games", tmp / "image"); !mounted) {
    GTEST_SKIP() << "no overlay can be mounted here: " << mounted.error();
  }
  install(releases.folder_to_file);
  if (HasFatalFailure()) return;
  DriverProcess driver = start_driver();

  const std::string session = prepare(driver);
  const json applied = call(driver, "downloader_apply_update", {{"sessionId", session}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(dest.string()), release_tree(releases.folder_to_file));
  driver.finish(deadline_in(kPatience));
}

// Mounted over its own folder, the lower layer can no longer be looked at;
// the upper layer holds nothing at the folder's place, so it stands in the
// lower layer alone, which the overlay does not rename. The check refuses
// the update up front with a line that says why; nothing changes.
TEST_F(OverlayInstallations, AFolderOfAnImageOutOfSightRefusesTheCheckWithAReason) {
  install(releases.folder_to_file);
  if (HasFatalFailure()) return;
  if (auto mounted = overlay(dest, dest); !mounted) {
    GTEST_SKIP() << "no overlay can be mounted here: " << mounted.error();
  }
  DriverProcess driver = start_driver();
  const auto before = installation_state();

  EXPECT_EQ(call(driver, "downloader_check_update")["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_TRUE(logged("downloader: the folder \"" + (dest / "data/dirf").string() +
                     "\" cannot be moved: it stands in a lower layer of an overlay"))
      << read_file_bytes(driver_log());
  EXPECT_EQ(installation_state(), before);
  EXPECT_EQ(files_below(dest.string()), original);
  EXPECT_EQ(state(driver), first);
  driver.finish(deadline_in(kPatience));
}

}  // namespace
}  // namespace kestrune
