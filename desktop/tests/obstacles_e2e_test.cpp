// What an ordinary account meets in its installation, through the headless
// driver and the fake store: files and folders left to another account (as
// when the game once ran with sudo), folders made read-only, files nobody
// may read, a FIFO, a folder of the user's where the update put a file. A
// step that cannot finish refuses before it changes anything, with the tree
// (metadata included) and the saved record as they were; once the obstacle
// is dealt with, the same step finishes.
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
using testing::give_everything_back;
using testing::kFile;
using testing::kFolder;
using testing::kReadOnlyFolder;
using testing::make_fifo;
using testing::modes_below;
using testing::read_file_bytes;
using testing::set_mode;
using testing::take_back;
using testing::tree_state;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

// The installed release, its update (which changes and adds files, deletes
// one, puts new files in a new folder and turns a folder into a file) and
// an upgrade of the same shape to another edition.
struct Releases {
  Files base{{"game.exe", "the game, 1.0"},
             {"data/zz.bin", "zz of 1.0"},
             {"data/gone.bin", "gone from 1.1"},
             {"data/keep.bin", "in every release"},
             {"data/dirf/a.bin", "in the folder that 1.1 makes a file"},
             {"data/d", "a file that 1.1 makes a folder"}};
  Files update{{"game.exe", "the game, 1.1"},
               {"data/zz.bin", "zz of 1.1"},
               {"data/keep.bin", "in every release"},
               {"data/a.bin", "new in 1.1: a"},
               {"data/b.bin", "new in 1.1: b"},
               {"data/new/n.bin", "new in 1.1, in a new folder"},
               {"data/dirf", "a file of 1.1 where a folder stood"},
               {"data/d/e", "new in 1.1, in the folder a file became"}};
  Files upgrade;

  Releases() {
    upgrade = update;
    upgrade["game.exe"] = "the game, deluxe 1.1";
    upgrade["edition/extra.bin"] = "only in the other edition";
  }
};

struct Paths {
  fs::path dest;
  fs::path backups;  // the session's backups, once it is known
};

using Action = std::function<void(const Paths&)>;

class Obstacles : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  // Whatever a row left another account's or read-only goes back, so the
  // temporary tree can be removed by whoever runs the tests.
  void TearDown() override { give_everything_back(tmp.path()); }

  // The base release installed by an ordinary account, with the store
  // serving the update and the upgrade.
  DriverProcess install() {
    start_store_on(releases.base, releases.update, releases.upgrade, 53, {"--purchase", "complete"});
    DriverProcess driver = start_unprivileged_driver();
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    EXPECT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    return driver;
  }

  // The change of `kind` checked and prepared; its session.
  std::string prepare(DriverProcess& driver, const std::string& kind) {
    const json checked = call(driver, "downloader_check_" + kind);
    EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
    const json prepared = call(driver, "downloader_prepare_" + kind);
    EXPECT_EQ(prepared["ok"]["status"], "PREPARED_LOCAL") << prepared.dump();
    return checked["ok"].value("sessionId", "");
  }

  json state(DriverProcess& driver) { return call(driver, "downloader_installation_state")["ok"]; }

  fs::path backups(const std::string& session) const { return dest / ".kestrune" / "update-backups" / session; }

  // A release's files, with what the user keeps beside them.
  Files release_tree(const Files& release, const Files& users = {}) const {
    Files out = users;
    out["kestrune-install.log"] = read_file_bytes(dest / "kestrune-install.log");
    for (const auto& [path, bytes] : release) out[path] = bytes;
    return out;
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
};

// ------------------------------------------------------------------ rollback

// The rollback's answer to a row: refused with a code, or finished at once.
constexpr const char* kFinishes = "";

struct RollbackObstacle {
  std::string name;
  Action before;       // what the user has before the change is checked
  Action after_apply;  // what happens to the applied installation
  // The rollback's code, with nothing changed, until `clear`; kFinishes: it
  // gives back at once what the user had, modes included.
  std::string refusal;
  Action clear;  // the obstacle dealt with
  // Paths of the user's that the clearing took out of the installation.
  std::vector<std::string> cleared_away;
  bool needs_chown = false;
};

std::ostream& operator<<(std::ostream& out, const RollbackObstacle& o) { return out << o.name; }

const Action kNothing = [](const Paths&) {};

// The user's edits of a file the update changes and of one it deletes,
// each of another length than the release's file.
void edit_changed_and_deleted(const Paths& p) {
  write_file_bytes(p.dest / "data/zz.bin", "the user's own edit of zz, longer than the release's");
  write_file_bytes(p.dest / "data/gone.bin", "the user's own edit of the file 1.1 deletes");
}

std::vector<RollbackObstacle> rollback_obstacles() {
  const std::string unavailable = "INSTALLATION_FILESYSTEM_UNAVAILABLE";
  const std::string unsafe = "UPDATE_ROLLBACK_UNSAFE";
  return {
      // Backups this user may not read cannot be copied back.
      {"EditedFilesNobodyMayRead",
       [](const Paths& p) {
         edit_changed_and_deleted(p);
         set_mode(p.dest / "data/zz.bin", fs::perms::none);
         set_mode(p.dest / "data/gone.bin", fs::perms::none);
       },
       kNothing,
       unavailable,
       [](const Paths& p) {
         set_mode(p.backups / "data/zz.bin", kFile);
         set_mode(p.backups / "data/gone.bin", kFile);
       },
       {},
       false},
      {"EditedFilesOfAnotherAccount",
       [](const Paths& p) {
         edit_changed_and_deleted(p);
         for (const char* f : {"data/zz.bin", "data/gone.bin"}) {
           ASSERT_TRUE(give_away(p.dest / f));
           set_mode(p.dest / f, fs::perms::owner_read | fs::perms::owner_write);
         }
       },
       kNothing,
       unavailable,
       [](const Paths& p) {
         for (const char* f : {"data/zz.bin", "data/gone.bin"}) ASSERT_TRUE(take_back(p.backups / f));
       },
       {},
       true},
      // A folder the apply set aside whole comes back whole, whatever it
      // holds: nothing in it is read or copied.
      {"FifoInAFolderThatBecomesAFile",
       [](const Paths& p) { make_fifo(p.dest / "data/dirf/pipe"); },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      {"UnreadableFileInAFolderThatBecomesAFile",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/dirf/mine.txt", "the user's file in the folder");
         set_mode(p.dest / "data/dirf/mine.txt", fs::perms::none);
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      {"FifoInTheUsersFolderWhereAFileIsPlaced",
       [](const Paths& p) { make_fifo(p.dest / "data/b.bin/pipe"); },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      {"UnreadableFileInTheUsersFolderWhereAFileIsPlaced",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/b.bin/mine.txt", "the user's file in their folder");
         set_mode(p.dest / "data/b.bin/mine.txt", fs::perms::none);
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      // Where a placed path's folder must change, or its backup come back,
      // and this user may not.
      {"NewFolderOfAnotherAccount",
       kNothing,
       [](const Paths& p) { ASSERT_TRUE(give_away(p.dest / "data/new")); },
       unavailable,
       [](const Paths& p) { ASSERT_TRUE(take_back(p.dest / "data/new")); },
       {},
       true},
      {"PlacedFileOfAnotherAccount",
       kNothing,
       [](const Paths& p) {
         ASSERT_TRUE(give_away(p.dest / "game.exe"));
         set_mode(p.dest / "game.exe", fs::perms::owner_read | fs::perms::owner_write);
       },
       unavailable,
       [](const Paths& p) {
         ASSERT_TRUE(take_back(p.dest / "game.exe"));
         set_mode(p.dest / "game.exe", kFile);
       },
       {},
       true},
      {"TheUsersFolderWhereTheApplyPlacedAFile",
       kNothing,
       [](const Paths& p) {
         fs::remove(p.dest / "data/dirf");
         write_file_bytes(p.dest / "data/dirf/mine.txt", "the user's folder where 1.1 put a file");
       },
       unsafe,
       [](const Paths& p) { fs::remove_all(p.dest / "data/dirf"); },
       {},
       false},
      {"ReadOnlyFolder",
       kNothing,
       [](const Paths& p) { set_mode(p.dest / "data", kReadOnlyFolder); },
       unavailable,
       [](const Paths& p) { set_mode(p.dest / "data", kFolder); },
       {},
       false},
      {"ReadOnlyRoot",
       kNothing,
       [](const Paths& p) { set_mode(p.dest, kReadOnlyFolder); },
       unavailable,
       [](const Paths& p) { set_mode(p.dest, kFolder); },
       {},
       false},
      // A file that became a folder, where the user had made it a folder
      // with a file of theirs at the update's new path: the apply kept
      // their folder and set their file aside; the rollback gives it back.
      {"TheUsersFolderWhereAFileBecomesAFolder",
       [](const Paths& p) {
         fs::remove(p.dest / "data/d");
         write_file_bytes(p.dest / "data/d/e", "the user's own e");
         write_file_bytes(p.dest / "data/d/f", "another file of the user's there");
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      // A folder of the user's where the update places a file, holding a
      // folder nobody may change: it comes back whole, and nothing of it is
      // left in the backups to keep the update from being checked again.
      {"TheUsersFolderWithAReadOnlyFolderWhereAFileIsPlaced",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/b.bin/kept/save.dat", "a save the user locked");
         set_mode(p.dest / "data/b.bin/kept", kReadOnlyFolder);
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
      {"TheUsersFolderWithAFolderOfAnotherAccountWhereAFileIsPlaced",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/b.bin/theirs/save.dat", "another account's save");
         ASSERT_TRUE(give_away(p.dest / "data/b.bin/theirs", true));
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       true},
      // Private files and folders come back private.
      {"PrivateFilesAndFolders",
       [](const Paths& p) {
         set_mode(p.dest / "data/gone.bin", fs::perms::owner_read | fs::perms::owner_write);
         write_file_bytes(p.dest / "data/a.bin/secret.txt", "the user's secret");
         set_mode(p.dest / "data/a.bin/secret.txt", fs::perms::owner_read | fs::perms::owner_write);
         set_mode(p.dest / "data/a.bin", fs::perms::owner_all);
         set_mode(p.dest / "data/zz.bin", fs::perms::owner_read);
       },
       kNothing,
       kFinishes,
       kNothing,
       {},
       false},
  };
}

class RollbackObstacles : public Obstacles,
                          public ::testing::WithParamInterface<std::tuple<RollbackObstacle, std::string>> {
 protected:
  const RollbackObstacle& row() const { return std::get<0>(GetParam()); }
  const std::string& kind() const { return std::get<1>(GetParam()); }
};

// The change applied while the store refuses its completion, then the
// obstacle: the rollback refuses with everything as it was, and once the
// obstacle is dealt with it gives back the installation before the change;
// or, where nothing stands in its way, it gives it back at once, every
// entry with its mode. Either way the same change can be checked again.
TEST_P(RollbackObstacles, RefusedWithNothingChangedThenFinished) {
  if (row().needs_chown && !can_give_away(tmp.path()))
    GTEST_SKIP() << "files cannot be given to another account here";
  DriverProcess driver = install();
  Paths paths{dest, {}};
  row().before(paths);
  if (HasFatalFailure()) return;
  Files original = files_below(dest.string());
  for (const auto& path : row().cleared_away) original.erase(path);
  const auto modes = modes_below(dest);
  const json first = state(driver);

  const std::string session = prepare(driver, kind());
  paths.backups = backups(session);
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_" + kind(), {{"sessionId", session}})["error"],
            kind() == "update" ? "DOWNLOAD_API_UNAVAILABLE" : "UPGRADE_REMOTE_CONFIRMATION_FAILED");
  const json applied = state(driver);
  ASSERT_EQ(applied["status"], "INSTALLED_LOCAL");

  row().after_apply(paths);
  if (HasFatalFailure()) return;
  const std::string rollback = "downloader_rollback_" + kind();
  if (row().refusal != kFinishes) {
    const auto tree = tree_state(dest.string());
    EXPECT_EQ(call(driver, rollback, {{"sessionId", session}})["error"], row().refusal);
    EXPECT_EQ(testing::changed_entries(tree, tree_state(dest.string())), std::vector<std::string>{});
    EXPECT_EQ(state(driver), applied);

    row().clear(paths);
    if (HasFatalFailure()) return;
  }
  const json rolled = call(driver, rollback, {{"sessionId", session}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest.string()), original);
  if (row().refusal == kFinishes) {
    // Every entry the user had, with its mode (the folders the apply made
    // for its own files may stay).
    auto back = modes_below(dest);
    std::erase_if(back, [&](const auto& entry) { return !modes.contains(entry.first); });
    EXPECT_EQ(back, modes);
  }
  // Nothing the clean-up could not take away keeps the change from being
  // offered and checked again.
  const json checked = call(driver, "downloader_check_" + kind());
  EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, RollbackObstacles,
                         ::testing::Combine(::testing::ValuesIn(rollback_obstacles()),
                                            ::testing::Values("update", "upgrade")),
                         [](const auto& param) {
                           return std::get<0>(param.param).name + "_" + std::get<1>(param.param);
                         });

// --------------------------------------------------------------------- apply

struct ApplyObstacle {
  std::string name;
  Action set;    // after the change is prepared
  Action clear;  // the obstacle dealt with
  Files users;   // what the user (or the other account) keeps beside the release once applied
  bool needs_chown = false;
};

std::ostream& operator<<(std::ostream& out, const ApplyObstacle& o) { return out << o.name; }

std::vector<ApplyObstacle> apply_obstacles() {
  const Files save{{"data/new/save.dat", "another account's save"}};
  auto other_accounts_new_folder = [](fs::perms mode) {
    return [mode](const Paths& p) {
      write_file_bytes(p.dest / "data/new/save.dat", "another account's save");
      ASSERT_TRUE(give_away(p.dest / "data/new", true));
      set_mode(p.dest / "data/new", mode);
    };
  };
  auto given_back = [](const Paths& p) {
    ASSERT_TRUE(take_back(p.dest / "data/new", true));
    set_mode(p.dest / "data/new", kFolder);
  };
  return {
      {"AnotherAccountsFolderWhereANewFileGoes",
       other_accounts_new_folder(kReadOnlyFolder | fs::perms::owner_write), given_back, save, true},
      {"AnotherAccountsPrivateFolderWhereANewFileGoes", other_accounts_new_folder(fs::perms::owner_all), given_back,
       save, true},
      {"AnotherAccountsFolderWhereAFileIsPlaced",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/b.bin/theirs.txt", "another account's file");
         ASSERT_TRUE(give_away(p.dest / "data/b.bin", true));
       },
       [](const Paths& p) { ASSERT_TRUE(take_back(p.dest / "data/b.bin", true)); },
       {},
       true},
      {"ReadOnlyFolderOfTheUsersWhereAFileIsPlaced",
       [](const Paths& p) {
         write_file_bytes(p.dest / "data/b.bin/mine.txt", "the user's file");
         set_mode(p.dest / "data/b.bin", kReadOnlyFolder);
       },
       [](const Paths& p) { set_mode(p.dest / "data/b.bin", kFolder); },
       {},
       false},
      {"ReadOnlyFolder",
       [](const Paths& p) { set_mode(p.dest / "data", kReadOnlyFolder); },
       [](const Paths& p) { set_mode(p.dest / "data", kFolder); },
       {},
       false},
      {"ReadOnlyRoot",
       [](const Paths& p) { set_mode(p.dest, kReadOnlyFolder); },
       [](const Paths& p) { set_mode(p.dest, kFolder); },
       {},
       false},
  };
}

class ApplyObstacles : public Obstacles,
                       public ::testing::WithParamInterface<std::tuple<ApplyObstacle, std::string>> {
 protected:
  const ApplyObstacle& row() const { return std::get<0>(GetParam()); }
  const std::string& kind() const { return std::get<1>(GetParam()); }
};

// The obstacle arrives once the change is prepared: the apply refuses with
// everything as it was and the installation still the confirmed release;
// once the obstacle is dealt with, the apply finishes.
TEST_P(ApplyObstacles, RefusedWithNothingChangedThenFinished) {
  if (row().needs_chown && !can_give_away(tmp.path()))
    GTEST_SKIP() << "files cannot be given to another account here";
  DriverProcess driver = install();
  const json first = state(driver);
  const std::string session = prepare(driver, kind());
  const Paths paths{dest, backups(session)};
  row().set(paths);
  if (HasFatalFailure()) return;

  const std::string apply = "downloader_apply_" + kind();
  const auto tree = tree_state(dest.string());
  EXPECT_EQ(call(driver, apply, {{"sessionId", session}})["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_EQ(testing::changed_entries(tree, tree_state(dest.string())), std::vector<std::string>{});
  EXPECT_EQ(state(driver), first);
  // Asked again, the check tells of the obstacle too, rather than agreeing
  // to an apply that cannot finish.
  EXPECT_EQ(call(driver, "downloader_check_" + kind())["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");

  row().clear(paths);
  if (HasFatalFailure()) return;
  const json applied = call(driver, apply, {{"sessionId", session}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(dest.string()),
            release_tree(kind() == "update" ? releases.update : releases.upgrade, row().users));
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyObstacles,
                         ::testing::Combine(::testing::ValuesIn(apply_obstacles()),
                                            ::testing::Values("update", "upgrade")),
                         [](const auto& param) {
                           return std::get<0>(param.param).name + "_" + std::get<1>(param.param);
                         });

// ------------------------------------------------------ a linked destination

// The user installed into a destination that is a link to a folder on
// another disk: the permission question goes to the folder whose entries
// change, following the link as the moves do.
struct LinkedDestination {
  std::string name;
  Action set;    // after the change is prepared
  Action clear;  // the obstacle dealt with
  bool refused;  // the check and the apply refuse until it is cleared
};

std::ostream& operator<<(std::ostream& out, const LinkedDestination& o) { return out << o.name; }

class LinkedDestinations : public Obstacles,
                           public ::testing::WithParamInterface<std::tuple<LinkedDestination, std::string>> {
 protected:
  void SetUp() override {
    Obstacles::SetUp();
    fs::create_directories(real);
    fs::create_directory_symlink(real, dest);
  }
  const LinkedDestination& row() const { return std::get<0>(GetParam()); }
  const std::string& kind() const { return std::get<1>(GetParam()); }
  const fs::path real = tmp / "other-disk" / "game";
};

std::vector<LinkedDestination> linked_destinations() {
  return {
      {"TheLinkedFolderReadOnly",
       [](const Paths& p) { set_mode(fs::canonical(p.dest), kReadOnlyFolder); },
       [](const Paths& p) { set_mode(fs::canonical(p.dest), kFolder); }, true},
      {"TheFolderHoldingTheLinkReadOnly",
       [](const Paths& p) { set_mode(p.dest.parent_path(), kReadOnlyFolder); },
       [](const Paths& p) { set_mode(p.dest.parent_path(), kFolder); }, false},
  };
}

TEST_P(LinkedDestinations, TheFolderWhoseEntriesChangeIsAsked) {
  DriverProcess driver = install();
  const json first = state(driver);
  const std::string session = prepare(driver, kind());
  const Paths paths{dest, backups(session)};
  row().set(paths);
  if (HasFatalFailure()) return;

  const std::string apply = "downloader_apply_" + kind();
  if (row().refused) {
    EXPECT_EQ(call(driver, "downloader_check_" + kind())["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
    const auto tree = tree_state(real.string());
    EXPECT_EQ(call(driver, apply, {{"sessionId", session}})["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
    EXPECT_EQ(testing::changed_entries(tree, tree_state(real.string())), std::vector<std::string>{});
    EXPECT_EQ(state(driver), first);
    row().clear(paths);
    if (HasFatalFailure()) return;
  } else {
    const json checked = call(driver, "downloader_check_" + kind());
    EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
  }
  const json applied = call(driver, apply, {{"sessionId", session}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(real.string()), release_tree(kind() == "update" ? releases.update : releases.upgrade));
  row().clear(paths);
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkedDestinations,
                         ::testing::Combine(::testing::ValuesIn(linked_destinations()),
                                            ::testing::Values("update", "upgrade")),
                         [](const auto& param) {
                           return std::get<0>(param.param).name + "_" + std::get<1>(param.param);
                         });

}  // namespace
}  // namespace kestrune
