// Which installation a folder holds and where, through the headless driver
// against the standalone fake store over TLS: a first installation started
// again on a folder that holds another installation of ours, destinations
// spelt with "." components and doubled slashes, an installation moved (and
// rebound) in the middle of an update, and an apply killed (SIGKILL) while
// it moved files aside or put them in place, found again by a client that
// kept no session id.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>

#include "support/driver_fixture.h"
#include "support/file_watch.h"
#include "support/release_builder.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::random_bytes;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

constexpr int kPackFiles = 240;

// The installed release and its update: one file changed, one removed, one
// new below a new folder, and a pack of files all changed, so that an
// apply's placement takes long enough to be cut in the middle. The upgrade
// is only there for the store.
struct Releases {
  Files base, update, upgrade;

  Releases() {
    std::mt19937_64 rng(47);
    base = {{"bin/game.exe", random_bytes(rng, 4000)},
            {"data/gone.bin", random_bytes(rng, 1000)},
            {"docs/readme.txt", "readme\n"}};
    update = {{"bin/game.exe", random_bytes(rng, 4100)},
              {"docs/readme.txt", "readme\n"},
              {"new/n1.bin", random_bytes(rng, 1200)}};
    for (int i = 0; i < kPackFiles; ++i) {
      const std::string n = std::to_string(i);
      const std::string path = "pack/" + std::string(3 - n.size(), '0') + n + ".bin";
      base[path] = random_bytes(rng, 900);
      update[path] = random_bytes(rng, 900);
    }
    upgrade = update;
    upgrade["edition/extra.bin"] = random_bytes(rng, 700);
  }
};

// The files of the user's: one where the update puts a new file, one that
// nothing touches.
const Files kUserFiles = {{"new/n1.bin", "the user's own file"}, {"mods/mine.txt", "the user's mod"}};

// The entries of a folder by name (a staging root beside a destination
// shows here).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallationIdentity : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  void start_store(const std::vector<std::string>& extra = {}) {
    start_store_on(releases.base, releases.update, releases.upgrade, 53, extra);
  }

  // A confirmed first installation of the base release into `where`, with
  // the user's files added.
  void install(DriverProcess& driver, const std::string& where) {
    const json done = call(driver, "downloader_start_download", {{"destination", where}});
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    const fs::path root = state(driver)["destination"].get<std::string>();
    for (const auto& [path, bytes] : kUserFiles) write_file_bytes(root / path, bytes);
    original = files_below(root);
    first = state(driver);
  }

  // Checks and prepares the update: its check's answer.
  json prepare(DriverProcess& driver) {
    const json checked = call(driver, "downloader_check_update");
    EXPECT_TRUE(checked.contains("ok") && checked["ok"]["status"] == "AVAILABLE") << checked.dump();
    const json prepared = call(driver, "downloader_prepare_update");
    EXPECT_TRUE(prepared.contains("ok") && prepared["ok"]["status"] == "PREPARED_LOCAL") << prepared.dump();
    return checked.contains("ok") ? checked["ok"] : json();
  }

  json rebind(DriverProcess& driver, const std::string& where) {
    return call(driver, "downloader_rebind_installation", {{"destination", where}});
  }

  // The files the update leaves: the release's, the user's mod, and the
  // first installation's log; the user's file at the new path is in the
  // session's backups.
  Files updated_tree() const {
    Files out = releases.update;
    out["mods/mine.txt"] = kUserFiles.at("mods/mine.txt");
    out["kestrune-install.log"] = original.at("kestrune-install.log");
    return out;
  }

  // `record` at another folder.
  static json at(json record, const fs::path& where) {
    record["destination"] = where.string();
    return record;
  }

  // The rollback of `session` answers with the first installation's record
  // at `where` and gives back the files it held.
  void expect_rolled_back_at(DriverProcess& driver, const std::string& session, const fs::path& where) {
    const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", session}});
    ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
    EXPECT_EQ(rolled["ok"], at(first, where));
    EXPECT_TRUE(files_below(where) == original);
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  Files original;
  json first;
};

TEST_F(InstallationIdentity, AStartAgainOnAFolderHoldingAnotherInstallationOfOursWritesNothing) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver, dest.string());
  const std::string session = prepare(driver)["sessionId"];
  const json updated = call(driver, "downloader_apply_update", {{"sessionId", session}});
  ASSERT_EQ(updated["ok"]["status"], "CONFIRMED") << updated.dump();
  // The user edits a release file of the update.
  write_file_bytes(dest / "bin/game.exe", "the user's edit");
  const auto tree = testing::snapshot(dest.string());
  const std::vector<std::string> beside = names_in(tmp / "games");

  // The folder of the saved installation: the preflight refuses it, a start
  // again reports the installation it holds, and neither writes anything.
  EXPECT_EQ(call(driver, "downloader_preflight_installation", {{"destination", dest.string()}})["error"],
            "INSTALLATION_DESTINATION_NOT_EMPTY");
  const json again = call(driver, "downloader_start_download", {{"destination", dest.string()}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["sessionId"], session);
  EXPECT_EQ(again["ok"]["status"], "COMPLETED");
  EXPECT_EQ(again["ok"]["verifiedObjects"], again["ok"]["totalObjects"]);
  EXPECT_EQ(again["ok"]["verifiedBytes"], again["ok"]["totalBytes"]);
  EXPECT_TRUE(testing::snapshot(dest.string()) == tree);
  EXPECT_EQ(state(driver), updated["ok"]);

  // A copy of it is an installation of ours too, but not the saved one:
  // both refuse it, and nothing is written in it or beside it.
  const fs::path copy = tmp / "games" / "copy";
  fs::copy(dest, copy, fs::copy_options::recursive);
  for (const std::string command : {"downloader_preflight_installation", "downloader_start_download"}) {
    EXPECT_EQ(call(driver, command, {{"destination", copy.string()}})["error"],
              "INSTALLATION_DESTINATION_NOT_EMPTY")
        << command;
  }
  EXPECT_TRUE(testing::snapshot(copy.string()) == tree);
  std::vector<std::string> with_copy = beside;
  with_copy.push_back("copy");
  std::sort(with_copy.begin(), with_copy.end());
  EXPECT_EQ(names_in(tmp / "games"), with_copy);
  EXPECT_EQ(state(driver), updated["ok"]);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

// A destination spelt another way than its one spelling.
class OddlySpeltDestination : public InstallationIdentity, public ::testing::WithParamInterface<std::string> {};

TEST_P(OddlySpeltDestination, IsInstalledAndUpdatedAtItsOneSpelling) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  const std::string games = (tmp / "games").string();
  // A ".." is no spelling of a folder: refused before anything is made.
  const std::string climbing = games + "/x/../game";
  EXPECT_EQ(call(driver, "downloader_preflight_installation", {{"destination", climbing}})["error"],
            "INSTALLATION_ROOT_INVALID");
  EXPECT_EQ(call(driver, "downloader_start_download", {{"destination", climbing}})["error"],
            "INSTALLATION_ROOT_INVALID");
  EXPECT_TRUE(names_in(tmp / "games").empty());

  const std::string spelt = std::string(GetParam()).replace(GetParam().find("GAMES"), 5, games);
  EXPECT_EQ(call(driver, "downloader_preflight_installation", {{"destination", spelt}})["ok"]["state"], "FRESH");
  install(driver, spelt);
  EXPECT_EQ(first["destination"], dest.string());
  const std::string session = prepare(driver)["sessionId"];
  const fs::path prepared = dest / ".kestrune" / "update-staging" / session / "prepared";
  EXPECT_EQ(testing::read_file_bytes(prepared / "new/n1.bin"), releases.update.at("new/n1.bin"));
  EXPECT_EQ(names_in(prepared), (std::vector<std::string>{"bin", "new", "pack"}));

  const json applied = call(driver, "downloader_apply_update", {{"sessionId", session}});
  ASSERT_EQ(applied["ok"]["status"], "CONFIRMED") << applied.dump();
  EXPECT_EQ(applied["ok"]["destination"], dest.string());
  EXPECT_TRUE(files_below(dest) == updated_tree());
  // Rebound under yet another spelling, the record keeps the one.
  EXPECT_EQ(rebind(driver, games + "//./game/")["ok"], applied["ok"]);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

INSTANTIATE_TEST_SUITE_P(Spellings, OddlySpeltDestination, ::testing::Values("GAMES/./game", "GAMES//game//"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.find("/./") != std::string::npos ? "DotComponent" : "DoubledSlashes";
                         });

// How an applied update that the store has not confirmed ends.
enum class Ending { Finished, RolledBack };

class MovedInMidUpdate : public InstallationIdentity, public ::testing::WithParamInterface<Ending> {};

TEST_P(MovedInMidUpdate, EveryStepGoesOnAtTheNewPlace) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver, dest.string());
  // Checked where it was, then moved and rebound: the session is planned
  // again at the new place and prepared there.
  const json update = call(driver, "downloader_check_update")["ok"];
  const std::string session = update["sessionId"];
  const fs::path moved = tmp / "moved" / "game";
  fs::create_directories(moved.parent_path());
  fs::rename(dest, moved);
  EXPECT_EQ(rebind(driver, moved.string())["ok"], at(first, moved));
  EXPECT_EQ(prepare(driver), update);

  // Applied there, the store refusing to complete it; moved once more.
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", session}})["error"], "DOWNLOAD_API_UNAVAILABLE");
  const json applied = state(driver);
  EXPECT_EQ(applied["status"], "INSTALLED_LOCAL");
  const fs::path again = tmp / "again" / "game";
  fs::create_directories(again.parent_path());
  fs::rename(moved, again);
  EXPECT_EQ(rebind(driver, again.string())["ok"], at(applied, again));

  if (GetParam() == Ending::Finished) {
    const json finished = call(driver, "downloader_apply_update", {{"sessionId", session}});
    ASSERT_TRUE(finished.contains("ok")) << finished.dump();
    EXPECT_EQ(finished["ok"]["status"], "CONFIRMED");
    EXPECT_EQ(finished["ok"]["destination"], again.string());
    EXPECT_TRUE(files_below(again) == updated_tree());
  } else {
    expect_rolled_back_at(driver, session, again);
  }
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

INSTANTIATE_TEST_SUITE_P(Endings, MovedInMidUpdate, ::testing::Values(Ending::Finished, Ending::RolledBack),
                         [](const ::testing::TestParamInfo<Ending>& p) {
                           return p.param == Ending::Finished ? "Finished" : "RolledBack";
                         });

// Where an apply is killed: once it has begun to move the files it
// replaces into its backups, or to put the prepared files in place (the
// root then holds no installed manifest, the session's backups the previous
// one). It is killed at the first file of either, with much left to do.
struct KillPoint {
  std::string name;
  bool placing = false;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& k) { return out << k.name; }

class KilledApply : public InstallationIdentity, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledApply, IsFoundAgainWithoutItsSessionIdAndEndsAsThePageAsks) {
  start_store({"--purchase", "complete"});
  json update;
  {
    DriverProcess setup = start_driver();
    install(setup, dest.string());
    update = prepare(setup);
    setup.finish(deadline_in(kPatience));
  }
  const std::string session = update["sessionId"];
  ASSERT_EQ(update["collisionBackups"], 1);  // the user's file at the new path

  const bool placing = GetParam().placing;
  testing::FileWatch watch;
  ASSERT_TRUE(placing ? watch.watch(dest / ".kestrune" / "update-staging" / session / "prepared", true)
                      : watch.watch(dest / "pack"));
  {
    DriverProcess doomed = start_driver();
    ASSERT_TRUE(doomed.send(1, "downloader_apply_update", {{"sessionId", session}}));
    ASSERT_TRUE(watch.wait_for(
        [&](const testing::FileWatch::Event& e) { return e.change == testing::FileWatch::Change::Left; },
        deadline_in(kPatience)));
    ASSERT_TRUE(doomed.process().signal(SIGKILL));
    doomed.process().wait(deadline_in(kPatience));
  }
  if (placing) {
    ASSERT_FALSE(fs::exists(dest / ".kestrune" / "installed-manifest.json"));
  }
  // The user moves the folder meanwhile.
  const fs::path moved = tmp / "moved" / "game";
  fs::create_directories(moved.parent_path());
  fs::rename(dest, moved);

  // A new client that knows no session: the record still names the release
  // before the update; the folder is rebound, a start again on it reports
  // that installation and writes nothing, and the check finds the
  // interrupted session with the counts it had.
  DriverProcess driver = start_driver();
  EXPECT_EQ(state(driver), first);
  EXPECT_EQ(rebind(driver, moved.string())["ok"], at(first, moved));
  const auto half_applied = testing::snapshot(moved.string());
  const json reported = call(driver, "downloader_start_download", {{"destination", moved.string()}});
  EXPECT_EQ(reported["ok"]["status"], "COMPLETED") << reported.dump();
  EXPECT_EQ(reported["ok"]["sessionId"], first["sessionId"]);
  EXPECT_TRUE(testing::snapshot(moved.string()) == half_applied);
  EXPECT_EQ(call(driver, "downloader_check_update")["ok"], update);

  // The page's road from there: prepare, apply (the store refusing to
  // complete it), then the record names the session, unconfirmed, and the
  // rollback gives the user's installation back byte for byte.
  const json prepared = call(driver, "downloader_prepare_update");
  EXPECT_EQ(prepared["ok"]["status"], "PREPARED_LOCAL") << prepared.dump();
  EXPECT_EQ(prepared["ok"]["sessionId"], session);
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", session}})["error"], "DOWNLOAD_API_UNAVAILABLE");
  EXPECT_TRUE(files_below(moved) == updated_tree());
  const json applied = state(driver);
  EXPECT_EQ(applied["status"], "INSTALLED_LOCAL");
  EXPECT_EQ(applied["sessionId"], session);
  expect_rolled_back_at(driver, session, moved);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

INSTANTIATE_TEST_SUITE_P(Points, KilledApply,
                         ::testing::Values(KillPoint{"InMidMoveAside", false}, KillPoint{"InMidPlacement", true}),
                         [](const ::testing::TestParamInfo<KillPoint>& p) { return p.param.name; });

}  // namespace
}  // namespace kestrune
