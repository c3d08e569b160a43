// A first installation into a destination that an ordinary account cannot
// write (a folder left to another account, a folder or its parent made
// read-only), through the headless driver and the fake store: the preflight
// and the start refuse it before anything is downloaded or saved, and once
// it can be written the installation goes there.
//
// The tests run as root, where nothing is refused: the driver here judges
// every file call as an ordinary account's (kestrune-cmd-unprivileged), and
// "another account" is a real owner set with chown. Rows that need chown
// are skipped where the tests run without the privilege to give files away.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/account_obstacles.h"
#include "support/driver_fixture.h"
#include "support/prepared_session.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::can_give_away;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::give_away;
using testing::kFolder;
using testing::kReadOnlyFolder;
using testing::read_file_bytes;
using testing::set_mode;
using testing::take_back;
using testing::tree_state;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

const Files kRelease{{"game.exe", "the game, 1.0"}, {"data/a.bin", "a file of the game"}};

struct Destination {
  std::string name;
  std::function<void(const fs::path& dest)> set;
  std::function<void(const fs::path& dest)> clear;
  bool needs_chown = false;
};

std::ostream& operator<<(std::ostream& out, const Destination& d) { return out << d.name; }

class UnwritableDestination : public testing::DriverFixture, public ::testing::WithParamInterface<Destination> {
 protected:
  void SetUp() override { fs::create_directories(dest); }
  void TearDown() override { testing::give_everything_back(tmp.path()); }

  const fs::path dest = tmp / "games" / "game";
};

// A destination that cannot be written is refused by the preflight and by
// the start before anything is downloaded or saved; once it can be written,
// the installation goes there.
TEST_P(UnwritableDestination, IsRefusedBeforeAnythingIsSaved) {
  const Destination& row = GetParam();
  if (row.needs_chown && !can_give_away(tmp.path()))
    GTEST_SKIP() << "files cannot be given to another account here";
  start_store_on(kRelease, kRelease, kRelease, 59, {});
  DriverProcess driver = start_unprivileged_driver();
  row.set(dest);
  if (HasFatalFailure()) return;

  const auto games = tree_state((tmp / "games").string());
  EXPECT_EQ(call(driver, "downloader_preflight_installation", {{"destination", dest.string()}})["error"],
            "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_EQ(call(driver, "downloader_start_download", {{"destination", dest.string()}})["error"],
            "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_EQ(testing::changed_entries(games, tree_state((tmp / "games").string())), std::vector<std::string>{});
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"], nullptr);

  row.clear(dest);
  if (HasFatalFailure()) return;
  const json preflight = call(driver, "downloader_preflight_installation", {{"destination", dest.string()}});
  EXPECT_EQ(preflight["ok"]["state"], "FRESH") << preflight.dump();
  const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
  ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
  Files expected = kRelease;
  expected["kestrune-install.log"] = read_file_bytes(dest / "kestrune-install.log");
  EXPECT_EQ(files_below(dest.string()), expected);
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnwritableDestination,
    ::testing::Values(Destination{"AnotherAccountsEmptyFolder",
                                  [](const fs::path& d) { ASSERT_TRUE(give_away(d)); },
                                  [](const fs::path& d) { ASSERT_TRUE(take_back(d)); }, true},
                      Destination{"ReadOnlyEmptyFolder", [](const fs::path& d) { set_mode(d, kReadOnlyFolder); },
                                  [](const fs::path& d) { set_mode(d, kFolder); }, false},
                      Destination{"ReadOnlyParent",
                                  [](const fs::path& d) { set_mode(d.parent_path(), kReadOnlyFolder); },
                                  [](const fs::path& d) { set_mode(d.parent_path(), kFolder); }, false}),
    [](const ::testing::TestParamInfo<Destination>& row) { return row.param.name; });

}  // namespace
}  // namespace kestrune
