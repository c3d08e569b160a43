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
#include <sstream>

#include "support/account_obstacles.h"
#include "support/call_filter.h"
#include "support/driver_fixture.h"
#include "support/obstacles_file.h"
#include "support/prepared_session.h"
#include "support/release_promise.h"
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

// A test's name: its row's and its change's kind.
const auto kRowAndKind = [](const auto& param) {
  return std::get<0>(param.param).name + "_" + std::get<1>(param.param);
};

class Obstacles : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  // Whatever a row left another account's or read-only goes back, so the
  // temporary tree can be removed by whoever runs the tests.
  void TearDown() override { give_everything_back(tmp.path()); }

  // The base release installed by an ordinary account, with the store
  // serving the update and the upgrade; the driver meets the obstacles of
  // the file `obstacles` as the test writes it (none while there is none),
  // and starts with `environment` besides.
  DriverProcess install(const std::map<std::string, std::string>& environment = {}) {
    start_store_on(releases.base, releases.update, releases.upgrade, 53, {"--purchase", "complete"});
    DriverProcess driver = start_unprivileged_driver(obstacles, environment);
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    EXPECT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    return driver;
  }

  // The change of `kind` checked and prepared; its session.
  // The rollback of `session` answers the record `first` and gives back
  // the files `files`.
  void expect_rolled_back(DriverProcess& driver, const std::string& kind, const std::string& session,
                          const json& first, const Files& files) {
    const json rolled = call(driver, "downloader_rollback_" + kind, {{"sessionId", session}});
    ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
    EXPECT_EQ(rolled["ok"], first);
    EXPECT_EQ(files_below(dest.string()), files);
  }

  // The change of `kind` checked, prepared and applied while the store
  // refuses its completion: its session, and the record INSTALLED_LOCAL.
  std::string apply_unconfirmed(DriverProcess& driver, const std::string& kind) {
    const std::string session = prepare(driver, kind);
    control_store("refuse-completion");
    EXPECT_EQ(call(driver, "downloader_apply_" + kind, {{"sessionId", session}})["error"],
              kind == "update" ? "DOWNLOAD_API_UNAVAILABLE" : "UPGRADE_REMOTE_CONFIRMATION_FAILED");
    EXPECT_EQ(state(driver)["status"], "INSTALLED_LOCAL");
    return session;
  }

  fs::path backups(const std::string& session) const { return dest / ".kestrune" / "update-backups" / session; }

  // A release's files, with what the user keeps beside them.
  Files release_tree(const Files& release, const Files& users = {}) const {
    Files out = users;
    out["kestrune-install.log"] = read_file_bytes(dest / "kestrune-install.log");
    for (const auto& [path, bytes] : release) out[path] = bytes;
    return out;
  }

  // The promise as the driver's record and the driver's lines tell it, for
  // the installed release (the record `first`) and the change of `kind`,
  // with what the game wrote in `written`.
  void expect_promise(DriverProcess& driver, const json& first, const std::string& kind,
                      const std::map<std::string, std::string>& written, testing::Moment moment,
                      std::string_view after) {
    SCOPED_TRACE(after);
    const std::string target = store->info().value(kind == "update" ? "updateReleaseId" : "upgradeReleaseId", "");
    auto scene = testing::driver_scene(dest, first, releases.base, target,
                                       kind == "update" ? releases.update : releases.upgrade, state(driver),
                                       driver_log());
    scene.written = written;
    testing::expect_promise_kept(scene, moment);
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  const fs::path obstacles = tmp / "obstacles.json";
};

// A table's fixture: a row of `Row` in the update or the upgrade flavour.
template <typename Row>
class RowsOf : public Obstacles, public ::testing::WithParamInterface<std::tuple<Row, std::string>> {
 protected:
  const Row& row() const { return std::get<0>(this->GetParam()); }
  const std::string& kind() const { return std::get<1>(this->GetParam()); }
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

// A row whose rollback gives back at once what the user had.
RollbackObstacle finishes(std::string name, Action before, bool needs_chown = false) {
  return {std::move(name), std::move(before), kNothing, kFinishes, kNothing, {}, needs_chown};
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
      finishes("FifoInAFolderThatBecomesAFile", [](const Paths& p) { make_fifo(p.dest / "data/dirf/pipe"); }),
      finishes("UnreadableFileInAFolderThatBecomesAFile",
               [](const Paths& p) {
                 write_file_bytes(p.dest / "data/dirf/mine.txt", "the user's file in the folder");
                 set_mode(p.dest / "data/dirf/mine.txt", fs::perms::none);
               }),
      finishes("FifoInTheUsersFolderWhereAFileIsPlaced",
               [](const Paths& p) { make_fifo(p.dest / "data/b.bin/pipe"); }),
      finishes("UnreadableFileInTheUsersFolderWhereAFileIsPlaced",
               [](const Paths& p) {
                 write_file_bytes(p.dest / "data/b.bin/mine.txt", "the user's file in their folder");
                 set_mode(p.dest / "data/b.bin/mine.txt", fs::perms::none);
               }),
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
      finishes("TheUsersFolderWhereAFileBecomesAFolder",
               [](const Paths& p) {
                 fs::remove(p.dest / "data/d");
                 write_file_bytes(p.dest / "data/d/e", "the user's own e");
                 write_file_bytes(p.dest / "data/d/f", "another file of the user's there");
               }),
      // A folder of the user's where the update places a file, holding a
      // folder nobody may change: it comes back whole, and nothing of it is
      // left in the backups to keep the update from being checked again.
      finishes("TheUsersFolderWithAReadOnlyFolderWhereAFileIsPlaced",
               [](const Paths& p) {
                 write_file_bytes(p.dest / "data/b.bin/kept/save.dat", "a save the user locked");
                 set_mode(p.dest / "data/b.bin/kept", kReadOnlyFolder);
               }),
      finishes(
          "TheUsersFolderWithAFolderOfAnotherAccountWhereAFileIsPlaced",
          [](const Paths& p) {
            write_file_bytes(p.dest / "data/b.bin/theirs/save.dat", "another account's save");
            ASSERT_TRUE(give_away(p.dest / "data/b.bin/theirs", true));
          },
          true),
      // Private files and folders come back private.
      finishes("PrivateFilesAndFolders",
               [](const Paths& p) {
                 set_mode(p.dest / "data/gone.bin", fs::perms::owner_read | fs::perms::owner_write);
                 write_file_bytes(p.dest / "data/a.bin/secret.txt", "the user's secret");
                 set_mode(p.dest / "data/a.bin/secret.txt", fs::perms::owner_read | fs::perms::owner_write);
                 set_mode(p.dest / "data/a.bin", fs::perms::owner_all);
                 set_mode(p.dest / "data/zz.bin", fs::perms::owner_read);
               }),
  };
}

class RollbackObstacles : public RowsOf<RollbackObstacle> {};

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

  const std::string session = apply_unconfirmed(driver, kind());
  paths.backups = backups(session);
  const json applied = state(driver);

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
  expect_rolled_back(driver, kind(), session, first, original);
  if (HasFatalFailure()) return;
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
                         kRowAndKind);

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

class ApplyObstacles : public RowsOf<ApplyObstacle> {};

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
                         kRowAndKind);

// ------------------------------------------- what the kernel alone refuses

// What the permission question cannot always see: an immutable or
// append-only flag, a bind mount inside the installation, a sticky folder
// of another account. Each obstacle is shown to the program's questions
// (then the step is refused before it changes anything) or not (then the
// kernel refuses a move halfway, and the step puts back what it moved).
struct KernelRefusal {
  std::string name;
  std::function<testing::ObstacleSet(const Paths&)> obstacles;  // none for a row that uses `set`
  bool seen;                                                    // the questions before the step see it
  Action set = kNothing;                                        // besides the obstacles
  Action clear = kNothing;
  bool needs_chown = false;
};

std::ostream& operator<<(std::ostream& out, const KernelRefusal& o) { return out << o.name; }

testing::ObstacleSet flagged(const fs::path& path, bool immutable, bool reported) {
  testing::ObstacleSet set;
  (immutable ? set.immutable : set.append_only).push_back({path.string(), reported, std::nullopt});
  return set;
}

testing::ObstacleSet mounted(const fs::path& path, bool reported) {
  testing::ObstacleSet set;
  set.mounts.push_back({path.string(), reported, std::nullopt});
  return set;
}

// The rows of both steps: `changed` is a file both change (the update
// replaces it), `folder` a folder where both move entries.
std::vector<KernelRefusal> kernel_refusals(const std::string& changed, const std::string& folder) {
  std::vector<KernelRefusal> rows;
  for (const bool seen : {true, false}) {
    const std::string how = seen ? "Shown" : "Unseen";
    rows.push_back(
        {"ImmutableFile" + how, [=](const Paths& p) { return flagged(p.dest / changed, true, seen); }, seen});
    rows.push_back(
        {"AppendOnlyFolder" + how, [=](const Paths& p) { return flagged(p.dest / folder, false, seen); }, seen});
    rows.push_back({"BindMountInside" + how, [=](const Paths& p) { return mounted(p.dest / folder, seen); }, seen});
  }
  // An obstacle that comes in the middle of the step: the file becomes
  // immutable once the step has moved its first entry.
  rows.push_back({"ImmutableOnceTheStepHasBegun",
                  [=](const Paths& p) {
                    testing::ObstacleSet set = flagged(p.dest / changed, true, true);
                    set.immutable.front().activate_on = testing::ObstacleTrigger{testing::FsOp::RenameNoReplace,
                                                                                 p.dest.string(), 1, true};
                    return set;
                  },
                  false});
  // A shared games folder of another account, sticky as such folders are
  // (mode 1777), holding a file of that account that the step moves.
  rows.push_back({"StickyFolderOfAnotherAccount", nullptr, true,
                  [=](const Paths& p) {
                    ASSERT_TRUE(give_away(p.dest / changed));
                    ASSERT_TRUE(give_away(p.dest));
                    fs::permissions(p.dest, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
                  },
                  [=](const Paths& p) {
                    fs::permissions(p.dest, kFolder, fs::perm_options::replace);
                    ASSERT_TRUE(take_back(p.dest));
                    ASSERT_TRUE(take_back(p.dest / changed));
                  },
                  true});
  return rows;
}

class KernelRefusals : public RowsOf<KernelRefusal> {
 protected:
  void set(const Paths& paths) {
    if (row().obstacles) testing::write_obstacles(obstacles, row().obstacles(paths));
    row().set(paths);
  }
  void clear(const Paths& paths) {
    testing::write_obstacles(obstacles, testing::ObstacleSet{});
    row().clear(paths);
  }

  // The step is refused with the code, and leaves everything as it was: with
  // the obstacle shown, untouched (times included); unseen, put back entry
  // by entry. The same step asked again answers the same.
  void expect_refused_twice(DriverProcess& driver, const std::string& command, const json& args,
                            const std::string& code, const json& record) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      const auto tree = tree_state(dest.string());
      const auto settled = testing::settled_state(dest.string());
      EXPECT_EQ(call(driver, command, args)["error"], code);
      if (row().seen) {
        EXPECT_EQ(testing::changed_entries(tree, tree_state(dest.string())), std::vector<std::string>{});
      } else {
        EXPECT_EQ(testing::settled_state(dest.string()), settled);
      }
      EXPECT_EQ(state(driver), record);
    }
  }
};

using ApplyKernelRefusals = KernelRefusals;

// The apply meets the obstacle once the change is prepared: it is refused
// and the installation and its record stay the confirmed release; once the
// obstacle is gone, the same apply finishes.
TEST_P(ApplyKernelRefusals, RefusedOrPutBackThenFinished) {
  if (row().needs_chown && !can_give_away(tmp.path()))
    GTEST_SKIP() << "files cannot be given to another account here";
  DriverProcess driver = install();
  const json first = state(driver);
  const std::string session = prepare(driver, kind());
  const Paths paths{dest, backups(session)};
  set(paths);
  if (HasFatalFailure()) return;

  const std::string apply = "downloader_apply_" + kind();
  expect_refused_twice(driver, apply, {{"sessionId", session}}, "INSTALLATION_FILESYSTEM_UNAVAILABLE", first);
  if (row().seen) {
    EXPECT_EQ(call(driver, "downloader_check_" + kind())["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  }

  clear(paths);
  if (HasFatalFailure()) return;
  const json applied = call(driver, apply, {{"sessionId", session}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(dest.string()), release_tree(kind() == "update" ? releases.update : releases.upgrade));
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyKernelRefusals,
                         ::testing::Combine(::testing::ValuesIn(kernel_refusals("game.exe", "data")),
                                            ::testing::Values("update", "upgrade")),
                         kRowAndKind);

using RollbackKernelRefusals = KernelRefusals;

// The change applied while the store refuses its completion, then the
// obstacle: the rollback is refused, the installation stays the applied
// release with its record; once the obstacle is gone the rollback gives
// back the release before the change.
TEST_P(RollbackKernelRefusals, RefusedOrPutBackThenFinished) {
  if (row().needs_chown && !can_give_away(tmp.path()))
    GTEST_SKIP() << "files cannot be given to another account here";
  DriverProcess driver = install();
  const Files original = files_below(dest.string());
  const json first = state(driver);
  const std::string session = apply_unconfirmed(driver, kind());
  const Paths paths{dest, backups(session)};
  const json applied = state(driver);
  set(paths);
  if (HasFatalFailure()) return;

  const std::string rollback = "downloader_rollback_" + kind();
  expect_refused_twice(driver, rollback, {{"sessionId", session}}, "INSTALLATION_FILESYSTEM_UNAVAILABLE", applied);

  clear(paths);
  if (HasFatalFailure()) return;
  expect_rolled_back(driver, kind(), session, first, original);
  if (HasFatalFailure()) return;
  driver.finish(deadline_in(kPatience));
}

// For the rollback, the file it takes away is the one the apply put in
// place of the changed one.
INSTANTIATE_TEST_SUITE_P(Rows, RollbackKernelRefusals,
                         ::testing::Combine(::testing::ValuesIn(kernel_refusals("game.exe", "data")),
                                            ::testing::Values("update", "upgrade")),
                         kRowAndKind);

// ------------------------------------------- the game writes while it runs

// The game rewrites a file of the update while the rollback runs, in place
// (through the file it holds open) or by renaming a new file over it, at a
// moment after the rollback has met that file. What the game wrote is never
// deleted: the rollback is refused and the file stays where it was with the
// game's bytes, like a file the user changed before the rollback; or, where
// nothing of the release before comes back in its place, the rollback ends
// and the file stays with the user's files. Where the game's file takes the
// place of the one the rollback set aside, the game's file stands as if
// written before the rollback began, and every other file goes back: the
// installation is the applied release but for the game's file, until the
// user takes their file away and the rollback finishes.
struct ConcurrentWrite {
  std::string name;
  std::string file;  // below the installation
  testing::RewriteHow how;
  testing::ObstacleTrigger trigger;  // its path piece below the installation
  bool refused;
};

std::ostream& operator<<(std::ostream& out, const ConcurrentWrite& o) { return out << o.name; }

std::vector<ConcurrentWrite> concurrent_writes() {
  using testing::FsOp;
  using testing::RewriteHow;
  // The rename that sets the file aside, and the first copy the rollback
  // makes once it has judged every file it set aside.
  const auto set_aside = [](const std::string& file) {
    return testing::ObstacleTrigger{FsOp::RenameNoReplace, file + " -> ", 1, true};
  };
  const testing::ObstacleTrigger judged{FsOp::Copy, "", 1, false};
  return {
      {"InPlaceOnceSetAside", "game.exe", RewriteHow::Held, set_aside("game.exe"), true},
      {"InPlaceOnceJudged", "game.exe", RewriteHow::Held, judged, true},
      {"ByRenameOnceSetAside", "game.exe", RewriteHow::Replace, set_aside("game.exe"), true},
      {"ANewFileByRenameOnceSetAside", "data/new/n.bin", RewriteHow::Replace, set_aside("data/new/n.bin"), false},
      {"ANewFileInPlaceOnceJudged", "data/new/n.bin", RewriteHow::Held, judged, true},
  };
}

class ConcurrentWrites : public RowsOf<ConcurrentWrite> {};

TEST_P(ConcurrentWrites, WhatTheGameWroteIsKept) {
  DriverProcess driver = install();
  const Files original = files_below(dest.string());
  const json first = state(driver);
  const std::string session = apply_unconfirmed(driver, kind());
  const json applied = state(driver);
  const Files applied_tree = files_below(dest.string());

  const std::string games_write = "the game's own write, of another length than any release's";
  testing::ObstacleSet set;
  testing::ObstacleTrigger trigger = row().trigger;
  trigger.path_contains = (dest / trigger.path_contains).string();
  if (row().trigger.path_contains.empty()) trigger.path_contains.clear();
  set.rewrites.push_back({(dest / row().file).string(), games_write, row().how, trigger});
  testing::write_obstacles(obstacles, set);

  const std::string rollback = "downloader_rollback_" + kind();
  const json answer = call(driver, rollback, {{"sessionId", session}});
  EXPECT_EQ(testing::fired_lines(obstacles).size(), 1u);
  Files expected = row().refused ? applied_tree : original;
  expected[row().file] = games_write;
  EXPECT_EQ(files_below(dest.string()), expected);
  const std::map<std::string, std::string> written{{row().file, games_write}};
  expect_promise(driver, first, kind(), written, testing::Moment::Settled, "the rollback");
  if (!row().refused) {
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], first);
    driver.finish(deadline_in(kPatience));
    return;
  }
  EXPECT_EQ(answer["error"], "UPDATE_ROLLBACK_UNSAFE");
  EXPECT_EQ(state(driver), applied);

  // The user takes their file away: the rollback finishes.
  testing::write_obstacles(obstacles, testing::ObstacleSet{});
  fs::remove(dest / row().file);
  const json rolled = call(driver, rollback, {{"sessionId", session}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  expected = original;
  if (!releases.base.contains(row().file)) expected.erase(row().file);
  EXPECT_EQ(files_below(dest.string()), expected);
  expect_promise(driver, first, kind(), {}, testing::Moment::Settled, "the rollback finished");
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, ConcurrentWrites,
                         ::testing::Combine(::testing::ValuesIn(concurrent_writes()),
                                            ::testing::Values("update", "upgrade")),
                         kRowAndKind);

// ------------------------------------------------- a rollback killed halfway

class KilledRollback : public Obstacles, public ::testing::WithParamInterface<std::string> {
 protected:
  const std::string& kind() const { return GetParam(); }
};

// The program dies in the middle of a rollback: the files are of neither
// release. After a restart nothing the page can send records a release the
// files are not: the confirmation is refused (before any store is asked),
// the check and the apply are refused; the rollback, sent again, finishes.
TEST_P(KilledRollback, NothingButTheRollbackGoesOn) {
  DriverProcess driver = install();
  const Files original = files_below(dest.string());
  const json first = state(driver);
  const std::string session = apply_unconfirmed(driver, kind());
  const json applied = state(driver);

  testing::ObstacleSet set;
  // Killed once the rollback has begun to bring backups back: after its
  // first copy, every file the update placed is gone from its place.
  set.rewrites.push_back({(dest / "game.exe").string(), "", testing::RewriteHow::Die,
                          testing::ObstacleTrigger{testing::FsOp::Copy, "", 1, true}});
  testing::write_obstacles(obstacles, set);
  ASSERT_TRUE(driver.send(++next_id, "downloader_rollback_" + kind(), {{"sessionId", session}}));
  driver.process().wait(deadline_in(kPatience));
  ASSERT_EQ(testing::fired_lines(obstacles).size(), 1u);
  EXPECT_NE(files_below(dest.string()), original);

  testing::write_obstacles(obstacles, testing::ObstacleSet{});
  DriverProcess again = start_unprivileged_driver(obstacles);
  EXPECT_EQ(call(again, "downloader_confirm_installation")["error"], "INSTALLATION_PAYLOAD_INCOMPLETE");
  EXPECT_EQ(state(again), applied);
  const std::string prefix = kind() == "update" ? "UPDATE_" : "UPGRADE_";
  EXPECT_EQ(call(again, "downloader_check_" + kind())["error"], prefix + "CONFIRMED_INSTALLATION_REQUIRED");
  EXPECT_EQ(call(again, "downloader_apply_" + kind(), {{"sessionId", session}})["error"],
            "UPDATE_BASE_CONTENT_INVALID");
  EXPECT_EQ(state(again), applied);

  expect_rolled_back(again, kind(), session, first, original);
  if (HasFatalFailure()) return;
  again.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Flavours, KilledRollback, ::testing::Values("update", "upgrade"));

// ------------------------------------------------------------- a sandbox

// A sandbox that filters system calls answers a newer call with EPERM, or
// with ENOSYS as if the kernel had none: no verdict on the user's own
// folders and entries.
struct Sandbox {
  std::string name;
  bool filter_newer_access;  // the obstacles refuse faccessat2 (EPERM)
  // The calls a real filter answers in the driver from its first
  // instruction, start-up included (support/call_filter.h); none when empty.
  std::string filtered_calls;
};

std::ostream& operator<<(std::ostream& out, const Sandbox& s) { return out << s.name; }

class Sandboxed : public RowsOf<Sandbox> {};

// The program starts, and the steps judge as they would outside the
// sandbox: the first installation, the preflight, the check, the
// preparation, the apply and a rollback all go through, and leave the files
// byte for byte as they would outside it.
TEST_P(Sandboxed, TheStepsJudgeAsOutsideIt) {
  testing::ObstacleSet set;
  set.filter_newer_access = row().filter_newer_access;
  testing::write_obstacles(obstacles, set);
  std::map<std::string, std::string> environment;
  if (!row().filtered_calls.empty()) environment[testing::kFilteredCallsVariable] = row().filtered_calls;
  DriverProcess driver = install(environment);
  const Files original = files_below(dest.string());
  EXPECT_EQ(original, release_tree(releases.base));
  const json first = state(driver);
  const json preflight = call(driver, "downloader_preflight_installation", {{"destination", dest.string()}});
  EXPECT_TRUE(preflight.contains("ok")) << preflight.dump();

  const std::string session = apply_unconfirmed(driver, kind());
  EXPECT_EQ(files_below(dest.string()), release_tree(kind() == "update" ? releases.update : releases.upgrade));
  expect_rolled_back(driver, kind(), session, first, original);
  if (HasFatalFailure()) return;
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, Sandboxed,
                         ::testing::Combine(::testing::Values(Sandbox{"NewerAccessCallRefused", true, ""},
                                                              Sandbox{"StatxRefused", false, "statx:EPERM"},
                                                              Sandbox{"StatxUnknown", false, "statx:ENOSYS"}),
                                            ::testing::Values("update", "upgrade")),
                         kRowAndKind);

// ------------------------------------------- the game saves at each change

// The game saves a file of the release (a new file renamed over its path)
// right after the apply or the rollback changed that path: after each set
// aside, each file placed or brought back, and the removal of a folder the
// update made. The game's file stands, as if saved before the step began;
// the step finishes or is refused, and either way puts back everything
// else. After the same command again and every command the page can send,
// the record and the installation name one release whose files all stand
// but the game's, and no step stands begun.
struct GameSave {
  std::string name;
  bool rollback;     // else the apply
  std::string file;  // below the installation, the path the game saves
  // The call after which the game saves, for the installation's root.
  std::function<testing::ObstacleTrigger(const std::string& root)> trigger;
};

std::ostream& operator<<(std::ostream& out, const GameSave& o) { return out << o.name; }

std::vector<GameSave> game_saves() {
  using testing::FsOp;
  using testing::ObstacleTrigger;
  const auto set_aside = [](const std::string& file) {
    return [file](const std::string& root) {
      return ObstacleTrigger{FsOp::RenameNoReplace, root + "/" + file + " -> ", 1, true};
    };
  };
  const auto placed = [](const std::string& file) {
    return [file](const std::string&) {
      return ObstacleTrigger{FsOp::RenameNoReplace, "/prepared/" + file + " -> ", 1, true};
    };
  };
  const auto brought_back = [](const std::string& file) {
    return [file](const std::string& root) {
      return ObstacleTrigger{FsOp::RenameNoReplace, " -> " + root + "/" + file, 1, true};
    };
  };
  std::vector<GameSave> out;
  for (const std::string file : {"game.exe", "data/a.bin", "data/dirf", "data/x", "data/gone.bin"}) {
    out.push_back({"ApplySetAside_" + file, false, file, set_aside(file)});
  }
  for (const std::string file : {"game.exe", "data/a.bin", "data/dirf", "data/new.bin", "data/x/y"}) {
    out.push_back({"ApplyPlaced_" + file, false, file, placed(file)});
    out.push_back({"RollbackSetAside_" + file, true, file, set_aside(file)});
  }
  // (The folder data/dirf comes back whole, where no file can be renamed.)
  for (const std::string file : {"game.exe", "data/a.bin", "data/x", "data/gone.bin"}) {
    out.push_back({"RollbackBroughtBack_" + file, true, file, brought_back(file)});
  }
  out.push_back({"RollbackRemovedFolder_data/x", true, "data/x", [](const std::string& root) {
                   return ObstacleTrigger{FsOp::RemoveDirectory, root + "/data/x", 1, true};
                 }});
  for (auto& row : out) {
    std::replace(row.name.begin(), row.name.end(), '/', '_');
    std::replace(row.name.begin(), row.name.end(), '.', '_');
  }
  return out;
}

// An update that changes a file, adds one, deletes one, turns a folder into
// a file and a file into a folder.
class ChangingShapes : public Obstacles {
 protected:
  ChangingShapes() {
    releases.base = {
        {"game.exe", "the game, 1.0"},           {"data/a.bin", "a of 1.0"},
        {"data/gone.bin", "gone from 1.1"},      {"data/dirf/in.bin", "in the folder 1.1 makes a file"},
        {"data/x", "a file 1.1 makes a folder"}, {"data/keep.bin", "in every release"}};
    releases.update = {{"game.exe", "the game, 1.1"},
                       {"data/a.bin", "a of 1.1"},
                       {"data/dirf", "a file of 1.1 where a folder stood"},
                       {"data/x/y", "in the folder a file became"},
                       {"data/keep.bin", "in every release"},
                       {"data/new.bin", "new in 1.1"}};
    releases.upgrade = releases.update;
  }

  // The same command again, then every command the page can send: after
  // each, the promise holds, and at the end no step stands begun.
  void every_command_after(DriverProcess& driver, const json& first, const std::string& step,
                           const std::string& session, const std::map<std::string, std::string>& written) {
    (void)call(driver, step, {{"sessionId", session}});
    expect_promise(driver, first, "update", written, testing::Moment::AfterAFailure, "the same step again");
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, json>>{{"downloader_confirm_installation", json::object()},
                                                   {"downloader_check_update", json::object()},
                                                   {"downloader_apply_update", {{"sessionId", session}}},
                                                   {"downloader_rollback_update", {{"sessionId", session}}}}) {
      (void)call(driver, command, args);
      expect_promise(driver, first, "update", written, testing::Moment::AfterAFailure, command);
    }
    expect_promise(driver, first, "update", written, testing::Moment::Settled, "the end");
  }
};

class GameSaves : public ChangingShapes, public ::testing::WithParamInterface<GameSave> {
 protected:
  const GameSave& row() const { return GetParam(); }
};

TEST_P(GameSaves, TheGamesFileStandsAndEveryOtherFileOfTheReleaseToo) {
  DriverProcess driver = install();
  const json first = state(driver);
  const std::string session = row().rollback ? apply_unconfirmed(driver, "update") : prepare(driver, "update");
  const std::string games_save = "the game's save at " + row().file;
  testing::ObstacleSet set;
  set.rewrites.push_back(
      {(dest / row().file).string(), games_save, testing::RewriteHow::Replace, row().trigger(dest.string())});
  testing::write_obstacles(obstacles, set);

  const std::string step = std::string("downloader_") + (row().rollback ? "rollback" : "apply") + "_update";
  const json answer = call(driver, step, {{"sessionId", session}});
  ASSERT_EQ(testing::fired_lines(obstacles).size(), 1u) << answer.dump();
  testing::write_obstacles(obstacles, testing::ObstacleSet{});
  SCOPED_TRACE("the step answered " + answer.dump());
  const std::map<std::string, std::string> written{{row().file, games_save}};
  expect_promise(driver, first, "update", written, testing::Moment::AfterAFailure, "the step");
  every_command_after(driver, first, step, session, written);
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(Rows, GameSaves, ::testing::ValuesIn(game_saves()),
                         [](const auto& row) { return row.param.name; });

// A sandbox refuses to remove folders: the rollback, refused where it must
// remove the folder the apply made of a file, puts back every file it set
// aside all the same (the folders it made in its session's folders stay,
// and hold nothing back), and the installation is the applied release,
// whole, with no rollback begun.
TEST_F(ChangingShapes, ARollbackWhereNoFolderCanBeRemovedPutsEveryFileBack) {
  const json first = [&] {
    DriverProcess driver = install();
    json record = state(driver);
    (void)apply_unconfirmed(driver, "update");
    driver.finish(deadline_in(kPatience));
    return record;
  }();
  DriverProcess driver = start_unprivileged_driver(obstacles, {{testing::kFilteredCallsVariable, "rmdir:EPERM"}});
  const json applied = state(driver);
  const std::string session = applied["sessionId"];
  const json answer = call(driver, "downloader_rollback_update", {{"sessionId", session}});
  EXPECT_EQ(answer["error"], "INSTALLATION_FILESYSTEM_UNAVAILABLE") << answer.dump();
  EXPECT_EQ(state(driver), applied);
  EXPECT_EQ(files_below(dest.string()), release_tree(releases.update));
  expect_promise(driver, first, "update", {}, testing::Moment::AfterAFailure, "the rollback");
  every_command_after(driver, first, "downloader_rollback_update", session, {});
  driver.finish(deadline_in(kPatience));
}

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

class LinkedDestinations : public RowsOf<LinkedDestination> {
 protected:
  void SetUp() override {
    Obstacles::SetUp();
    fs::create_directories(real);
    fs::create_directory_symlink(real, dest);
  }
  const fs::path real = tmp / "other-disk" / "game";
};

std::vector<LinkedDestination> linked_destinations() {
  return {
      {"TheLinkedFolderReadOnly", [](const Paths& p) { set_mode(fs::canonical(p.dest), kReadOnlyFolder); },
       [](const Paths& p) { set_mode(fs::canonical(p.dest), kFolder); }, true},
      {"TheFolderHoldingTheLinkReadOnly", [](const Paths& p) { set_mode(p.dest.parent_path(), kReadOnlyFolder); },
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
                         kRowAndKind);

}  // namespace
}  // namespace kestrune
