// Applying, rolling back, the upgrade offers and the checkout through the
// headless driver against the standalone fake store over TLS: an update and
// then an upgrade confirmed one after the other, a completion the store
// refuses and a retry, rollbacks of an update and of an upgrade, the offers
// of a market and a checkout opened by the desktop's default program, and
// drivers killed (SIGKILL) at the markers of an apply or a rollback and in
// the middle of their moves.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "support/driver_fixture.h"
#include "support/file_watch.h"
#include "support/release_builder.h"
#include "support/release_promise.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::random_bytes;
using testing::read_file_bytes;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

constexpr int kPackFiles = 240;

std::string pack_path(int i) {
  const std::string n = std::to_string(i);
  return "pack/" + std::string(3 - n.size(), '0') + n + ".bin";
}

// The installed release, its update and an upgrade to another edition. The
// update changes many files (so that its moves take a while), removes one,
// changes one path's letter case with its content, and puts files where the
// user keeps a folder and a file of their own, and where a file of the
// user's has the name of the folder it needs.
struct Releases {
  Files base, update, upgrade;

  Releases() {
    std::mt19937_64 rng(91);
    base = {{"bin/game.exe", random_bytes(rng, 4000)},     {"data/change.bin", random_bytes(rng, 2500)},
            {"data/edited.bin", random_bytes(rng, 2500)},  {"data/gone.bin", random_bytes(rng, 1000)},
            {"levels/Level.pak", random_bytes(rng, 3000)}, {"docs/readme.txt", "readme of the standard edition\n"}};
    update = {{"bin/game.exe", random_bytes(rng, 4100)},
              {"data/change.bin", random_bytes(rng, 2500)},
              {"data/edited.bin", random_bytes(rng, 2600)},
              {"levels/level.pak", random_bytes(rng, 3100)},
              {"docs/readme.txt", base["docs/readme.txt"]},
              {"saves", "a release file where the user keeps a folder"},
              {"new/file.txt", "the release's new file"},
              {"addons/n1.bin", "a release file in a folder the user has a file's name for"}};
    for (int i = 0; i < kPackFiles; ++i) {
      base[pack_path(i)] = random_bytes(rng, 1500);
      update[pack_path(i)] = random_bytes(rng, 1500);
    }
    upgrade = update;
    upgrade["bin/game.exe"] = random_bytes(rng, 4200);
    upgrade["docs/readme.txt"] = "readme of the deluxe edition\n";
    upgrade["edition/extra.bin"] = random_bytes(rng, 5000);
  }
};

// What the user adds to the installation before the update: a save folder
// where the update puts a file, a file where it puts a new one, a file
// where it needs a folder, an edit of a file it changes, and a file nothing
// touches.
const Files kUserFiles = {{"saves/slot1.sav", "the user's game"},
                          {"new/file.txt", "the user's own file"},
                          {"addons", "the user's file named addons"},
                          {"data/edited.bin", "the user's edit"},
                          {"mods/mine.txt", "the user's mod"}};

class ApplyEndToEnd : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  void start_store(const std::vector<std::string>& extra = {}) {
    start_store_on(releases.base, releases.update, releases.upgrade, 31, extra);
  }

  // A confirmed installation of the base release with the user's files.
  void install(DriverProcess& driver) {
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    for (const auto& [path, bytes] : kUserFiles) {
      if (path == "data/edited.bin") fs::remove(dest / path);
      write_file_bytes(dest / path, bytes);
    }
    original = files_below(dest);
    first = call(driver, "downloader_installation_state")["ok"];
  }

  // Checks and prepares a change; its session id.
  // A prepared update applied while the store refuses its completion: the
  // files in place, the record INSTALLED_LOCAL. Its session id.
  std::string apply_unconfirmed(DriverProcess& driver) {
    const std::string update = prepare(driver, "update");
    control_store("refuse-completion");
    EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", update}})["error"],
              "DOWNLOAD_API_UNAVAILABLE");
    return update;
  }

  // The tree a release leaves: its files where the user had none of their
  // own, the user's untouched files, and the first installation's log. A
  // path whose letter case changed keeps the folder's spelling.
  Files release_tree(const Files& release) const {
    Files out{{"mods/mine.txt", "the user's mod"}};
    out["kestrune-install.log"] = original.at("kestrune-install.log");
    for (const auto& [path, bytes] : release) out[path] = bytes;
    return out;
  }

  fs::path staging(const std::string& session) const { return dest / ".kestrune" / "update-staging" / session; }
  fs::path backups(const std::string& session) const { return dest / ".kestrune" / "update-backups" / session; }

  // What stood at each path the update replaced or removed, under its own
  // name: the release's files, the user's edit, folder and file.
  Files update_backups() const {
    Files out;
    for (const auto& [path, bytes] : releases.base) {
      if (path != "docs/readme.txt") out[path] = bytes;
    }
    out["data/edited.bin"] = "the user's edit";
    out["saves/slot1.sav"] = "the user's game";
    out["new/file.txt"] = "the user's own file";
    out["addons"] = "the user's file named addons";
    return out;
  }

  Files backups_of(const std::string& session) const {
    Files out;
    for (const auto& [path, content] : testing::snapshot(backups(session).string())) {
      if (content != "<dir>" && path != "installed-manifest.previous.json") out[path] = content;
    }
    return out;
  }

  // Every marker of the session is whole: exactly the journal's plan hash.
  // A clean-up removes the journal and the markers one by one, so a folder
  // it left midway may hold markers without the journal: each is whole all
  // the same, one plan hash (64 lower-case hex digits) shared by all.
  void expect_whole_markers(const std::string& session) {
    if (!fs::exists(staging(session))) return;
    std::map<fs::path, std::string> markers;
    for (const auto& entry : fs::directory_iterator(staging(session))) {
      if (entry.path().extension() == ".marker") markers[entry.path()] = read_file_bytes(entry.path());
    }
    const fs::path journal = staging(session) / "update-plan.json";
    std::optional<std::string> hash;
    if (fs::exists(journal)) hash = json::parse(read_file_bytes(journal))["planSha256"].get<std::string>();
    for (const auto& [path, content] : markers) {
      if (!hash) hash = content;
      EXPECT_EQ(content, *hash) << path;
      EXPECT_TRUE(content.size() == 64 && content.find_first_not_of("0123456789abcdef") == std::string::npos)
          << path << ": " << content;
    }
  }

  // The promise, with the record the driver answers and the user's files.
  void expect_promise(DriverProcess& driver, testing::Moment moment, std::string_view after) {
    SCOPED_TRACE(after);
    auto scene = testing::driver_scene(dest, first, releases.base, store->info().value("updateReleaseId", ""),
                                       releases.update, state(driver), driver_log());
    for (const auto& [path, bytes] : kUserFiles) scene.written[path] = bytes;
    testing::expect_promise_kept(scene, moment);
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  Files original;
  json first;
};

TEST_F(ApplyEndToEnd, AnUpdateAndThenAnUpgradeAreAppliedAndConfirmed) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);

  const std::string update = prepare(driver, "update");
  const json applied = call(driver, "downloader_apply_update", {{"sessionId", update}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(applied["ok"]["sessionId"], update);
  EXPECT_EQ(applied["ok"]["destination"], dest.string());
  EXPECT_EQ(applied["ok"], state(driver));
  EXPECT_EQ(files_below(dest), release_tree(releases.update));
  EXPECT_EQ(backups_of(update), update_backups());
  expect_whole_markers(update);

  // The upgrade is the second confirmed change: the update's backups are
  // sorted, the release's files dropped and the user's kept aside.
  const std::string upgrade = prepare(driver, "upgrade");
  const json upgraded = call(driver, "downloader_apply_upgrade", {{"sessionId", upgrade}});
  ASSERT_TRUE(upgraded.contains("ok")) << upgraded.dump();
  EXPECT_EQ(upgraded["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(dest), release_tree(releases.upgrade));
  EXPECT_FALSE(fs::exists(backups(update)));
  EXPECT_FALSE(fs::exists(staging(update)));
  Files rescued;
  for (const auto& [path, content] :
       testing::snapshot((dest / ".kestrune" / "customer-collision-backups" / update).string())) {
    if (content != "<dir>") rescued[path] = content;
  }
  EXPECT_EQ(rescued, (Files{{"data/edited.bin", "the user's edit"},
                            {"saves/slot1.sav", "the user's game"},
                            {"new/file.txt", "the user's own file"},
                            {"addons", "the user's file named addons"}}));
  EXPECT_FALSE(fs::exists(staging(upgrade) / "objects"));
  EXPECT_FALSE(fs::exists(staging(upgrade) / "prepared"));
  driver.finish(deadline_in(kPatience));
  EXPECT_TRUE(stop_store().contains("requests"));
}

TEST_F(ApplyEndToEnd, ACompletionTheStoreRefusedIsFinishedLaterWithOneRequest) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  const std::string update = apply_unconfirmed(driver);
  EXPECT_EQ(state(driver)["status"], "INSTALLED_LOCAL");
  EXPECT_EQ(state(driver)["sessionId"], update);

  const json finished = call(driver, "downloader_apply_update", {{"sessionId", update}});
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  EXPECT_EQ(finished["ok"]["status"], "CONFIRMED");
  driver.finish(deadline_in(kPatience));
  // After the refused completion, the store saw one request: the completion.
  const json requests = stop_store()["requests"];
  std::vector<std::string> last;
  for (const auto& r : requests) last.push_back(r["endpoint"].get<std::string>());
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2], "complete");
  EXPECT_EQ(last.back(), "complete");
}

TEST_F(ApplyEndToEnd, AnUnconfirmedUpdateIsRolledBackByteForByte) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  // Set aside by the apply: the user's folder, their two files where the
  // update puts a file and a folder, and their edit.
  EXPECT_EQ(call(driver, "downloader_check_update")["ok"]["collisionBackups"], 4);
  const std::string update = apply_unconfirmed(driver);

  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", update}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest), original);
  EXPECT_FALSE(fs::exists(staging(update)));
  EXPECT_FALSE(fs::exists(backups(update)));
  EXPECT_EQ(call(driver, "downloader_rollback_update", {{"sessionId", update}})["error"],
            "UPDATE_ROLLBACK_NOT_ALLOWED");
}

TEST_F(ApplyEndToEnd, AnUnconfirmedUpgradeIsRolledBackToTheFormerEdition) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);
  const std::string upgrade = prepare(driver, "upgrade");
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_upgrade", {{"sessionId", upgrade}})["error"],
            "UPGRADE_REMOTE_CONFIRMATION_FAILED");
  EXPECT_EQ(state(driver)["status"], "INSTALLED_LOCAL");
  EXPECT_EQ(files_below(dest)["edition/extra.bin"], releases.upgrade["edition/extra.bin"]);

  const json rolled = call(driver, "downloader_rollback_upgrade", {{"sessionId", upgrade}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest), original);
}

// A rollback reaches nothing through a link: a folder of the installation
// or of the session's backups moved to another disk behind a link refuses
// it with everything left as it stands; with the way clear again, the
// rollback gives the installation back.
TEST_F(ApplyEndToEnd, ARollbackNeverReachesThroughALink) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  const std::string update = apply_unconfirmed(driver);
  const json applied = state(driver);

  const fs::path other_disk = tmp / "other-disk";
  fs::create_directories(other_disk);
  for (const fs::path& folder : {dest / "data", backups(update) / "data"}) {
    SCOPED_TRACE(folder);
    fs::rename(folder, other_disk / "data");
    fs::create_directory_symlink(other_disk / "data", folder);
    const auto installation = testing::snapshot(dest.string());
    const auto moved = testing::snapshot(other_disk.string());
    EXPECT_EQ(call(driver, "downloader_rollback_update", {{"sessionId", update}})["error"],
              "INSTALLATION_REPARSE_POINT_REJECTED");
    EXPECT_EQ(testing::snapshot(dest.string()), installation);
    EXPECT_EQ(testing::snapshot(other_disk.string()), moved);
    EXPECT_EQ(state(driver), applied);
    fs::remove(folder);
    fs::rename(other_disk / "data", folder);
  }
  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", update}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(files_below(dest), original);
}

// A rolled-back update whose session the store offers again is checked,
// prepared and applied afresh: the rollback's clean-up takes away the
// user's link that the apply had set aside as the link it is, and finishes.
TEST_F(ApplyEndToEnd, ARolledBackUpdateIsPreparedAndAppliedAgain) {
  start_store();
  DriverProcess driver = start_driver();
  install(driver);
  fs::remove(dest / "new/file.txt");
  fs::create_symlink("../mods/mine.txt", dest / "new/file.txt");
  original = files_below(dest);
  const std::string update = apply_unconfirmed(driver);
  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", update}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(files_below(dest), original);
  EXPECT_FALSE(fs::exists(staging(update)));
  EXPECT_FALSE(fs::exists(backups(update)));

  EXPECT_EQ(prepare(driver, "update"), update);
  const json applied = call(driver, "downloader_apply_update", {{"sessionId", update}});
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(files_below(dest), release_tree(releases.update));
  driver.finish(deadline_in(kPatience));
}

// A folder of the installed release that the change turns into a file of
// the same name.
struct FolderToFile {
  std::string name;
  Files folder;      // the installed release's files in and below the folder
  std::string file;  // the folder's path, a file in the changed release
};

std::ostream& operator<<(std::ostream& out, const FolderToFile& f) { return out << f.name; }

class FolderBecomesFile : public testing::DriverFixture,
                          public ::testing::WithParamInterface<std::tuple<FolderToFile, std::string>> {
 protected:
  const FolderToFile& row() const { return std::get<0>(GetParam()); }
  const std::string& kind() const { return std::get<1>(GetParam()); }
  const fs::path dest = tmp / "games" / "game";
};

// Applied while the store refuses the completion, the change is rolled back
// byte for byte: the file the apply put where the folder stood is the
// rollback's own to remove. Something else standing there refuses the
// rollback with nothing changed, until it holds the placed content again.
TEST_P(FolderBecomesFile, AnUnconfirmedChangeIsRolledBack) {
  Files base{{"bin/game.exe", "the game, 1.0"}, {"data/keep.bin", "kept by every release"}};
  base.insert(row().folder.begin(), row().folder.end());
  Files changed = base;
  for (const auto& [path, bytes] : row().folder) changed.erase(path);
  changed[row().file] = "a release file where a folder stood";
  changed["bin/game.exe"] = "the game, 1.1";
  Files upgrade = changed;
  upgrade["edition/extra.bin"] = "the other edition's file";
  start_store_on(base, changed, upgrade, 47, {"--purchase", "complete"});
  DriverProcess driver = start_driver();
  ASSERT_EQ(call(driver, "downloader_start_download", {{"destination", dest.string()}})["ok"]["status"],
            "COMPLETED");
  const Files original = files_below(dest);
  const json first = call(driver, "downloader_installation_state")["ok"];

  const json checked = call(driver, "downloader_check_" + kind());
  ASSERT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
  const std::string session = checked["ok"]["sessionId"];
  ASSERT_EQ(call(driver, "downloader_prepare_" + kind())["ok"]["status"], "PREPARED_LOCAL");
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_" + kind(), {{"sessionId", session}})["error"],
            kind() == "update" ? "DOWNLOAD_API_UNAVAILABLE" : "UPGRADE_REMOTE_CONFIRMATION_FAILED");
  const json applied = call(driver, "downloader_installation_state")["ok"];
  ASSERT_EQ(applied["status"], "INSTALLED_LOCAL");
  ASSERT_EQ(testing::read_file_bytes(dest / row().file), changed[row().file]);

  const std::string rollback = "downloader_rollback_" + kind();
  testing::write_file_bytes(dest / row().file, "the user's own words");
  const auto touched = testing::snapshot(dest.string());
  EXPECT_EQ(call(driver, rollback, {{"sessionId", session}})["error"], "UPDATE_ROLLBACK_UNSAFE");
  EXPECT_EQ(testing::snapshot(dest.string()), touched);
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"], applied);

  testing::write_file_bytes(dest / row().file, changed[row().file]);
  const json rolled = call(driver, rollback, {{"sessionId", session}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest), original);
  driver.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FolderBecomesFile,
    ::testing::Combine(
        ::testing::Values(FolderToFile{"OneFile", {{"data/dirf/a.bin", "the folder's file"}}, "data/dirf"},
                          FolderToFile{"SeveralFiles",
                                       {{"data/dirf/a.bin", "first"},
                                        {"data/dirf/b.bin", "second"},
                                        {"data/dirf/c.txt", "third"}},
                                       "data/dirf"},
                          FolderToFile{"Nested",
                                       {{"data/outer/keep.txt", "beside the folder"},
                                        {"data/outer/inner/a.bin", "in the folder"},
                                        {"data/outer/inner/deeper/b.bin", "below it"}},
                                       "data/outer/inner"}),
        ::testing::Values("update", "upgrade")),
    [](const auto& param) { return std::get<0>(param.param).name + "_" + std::get<1>(param.param); });

// A desktop whose default program for web addresses records what it is
// given.
struct RecordingDesktop {
  fs::path root;
  fs::path opened;

  explicit RecordingDesktop(const fs::path& where, bool with_browser) : root(where), opened(where / "opened.txt") {
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "none");
    if (!with_browser) return;
    const fs::path script = root / "browser.sh";
    write_file_bytes(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file_bytes(root / "data" / "applications" / "recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                         " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
    write_file_bytes(root / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                     "x-scheme-handler/http=recorder.desktop\n");
  }

  void into(std::map<std::string, std::string>& env) const {
    env["HOME"] = root.string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_DATA_DIRS"] = (root / "none").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    env["XDG_CONFIG_DIRS"] = (root / "none").string();
  }
};

TEST_F(ApplyEndToEnd, OffersFollowTheMarketAndTheCheckoutOpensTheStoresAddressOnly) {
  const std::string secret = "handoff=5b7c9d1e3f";
  start_store({"--checkout-url", " HTTPS://Checkout.Kestrune.test/upgrade?" + secret + " "});
  const std::string checked_address = "https://checkout.kestrune.test/upgrade?" + secret;
  RecordingDesktop desktop(tmp / "desktop", true);
  auto environment = testing::driver_environment(store->info(), (tmp / "data").string());
  desktop.into(environment);
  auto started = DriverProcess::start(binary("kestrune-cmd"), testing::driver_arguments(store->info()), environment,
                                      driver_log().string());
  ASSERT_TRUE(started.has_value()) << started.error();
  DriverProcess driver = std::move(*started);

  const json offers = call(driver, "downloader_list_upgrade_offers");
  ASSERT_TRUE(offers.contains("ok")) << offers.dump();
  ASSERT_EQ(offers["ok"].size(), 1u);
  EXPECT_EQ(offers["ok"][0]["regionCode"], "AR");
  EXPECT_EQ(offers["ok"][0]["currencyCode"], "ARS");
  const std::string offer = offers["ok"][0]["offerId"];

  const json opened = call(driver, "downloader_open_upgrade_checkout", {{"offerId", offer}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_EQ(opened["ok"], nullptr);
  EXPECT_TRUE(testing::wait_for_text(desktop.opened, checked_address));
  EXPECT_EQ(read_file_bytes(desktop.opened), checked_address);
  driver.finish(deadline_in(kPatience));
  for (const auto& line : driver.lines()) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
  EXPECT_EQ(read_file_bytes(driver_log()).find(secret), std::string::npos);

  // A market setting the store would not know is refused before any
  // request; a desktop without a browser is the browser's code, and the
  // address is still nowhere.
  RecordingDesktop bare(tmp / "bare", false);
  auto refused_env = environment;
  bare.into(refused_env);
  refused_env["KESTRUNE_UPGRADE_REGION_CODE"] = "ar";
  auto second = DriverProcess::start(binary("kestrune-cmd"), testing::driver_arguments(store->info()), refused_env,
                                     (tmp / "second.log").string());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(call(*second, "downloader_list_upgrade_offers")["error"], "DOWNLOADER_UPGRADE_REGION_INVALID");
  EXPECT_EQ(call(*second, "downloader_open_upgrade_checkout", {{"offerId", offer}})["error"],
            "DOWNLOADER_UPGRADE_REGION_INVALID");
  second->finish(deadline_in(kPatience));

  refused_env.erase("KESTRUNE_UPGRADE_REGION_CODE");
  auto third = DriverProcess::start(binary("kestrune-cmd"), testing::driver_arguments(store->info()), refused_env,
                                    (tmp / "third.log").string());
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(call(*third, "downloader_open_upgrade_checkout", {{"offerId", offer}})["error"],
            "DOWNLOADER_BROWSER_UNAVAILABLE");
  third->finish(deadline_in(kPatience));
  for (const auto& line : third->lines()) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
  EXPECT_EQ(read_file_bytes(tmp / "third.log").find(secret), std::string::npos);

  const json requests = stop_store()["requests"];
  int listed = 0, handoffs = 0;
  for (const auto& r : requests) {
    listed += r["endpoint"] == "offers" ? 1 : 0;
    handoffs += r["endpoint"] == "handoff" ? 1 : 0;
  }
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(handoffs, 2);
}

// Where a driver is killed, and what the next driver's call must give.
struct KillPoint {
  std::string name;
  bool rollback = false;  // killed in the rollback of an unconfirmed apply, else in the apply
  // Killed when this marker is renamed into place, or else at the
  // `count`-th `change` in `folder` ("pack" of the installation, or the
  // session's "prepared" tree, or, once the rollback's record is saved and
  // its clean-up begins, the session's "backups" or its "staging" folder).
  std::string marker;
  std::string folder;
  testing::FileWatch::Change change = testing::FileWatch::Change::Left;
  int count = 1;
  bool mid_work = false;  // much is left to do when it is killed
  // Any file leaving the folder counts, whether it is renamed out or removed.
  bool any_leaving = false;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& k) { return out << k.name; }

class KilledDriver : public ApplyEndToEnd, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledDriver, TheSameCommandRunAgainConverges) {
  const KillPoint& kill = GetParam();
  start_store();
  std::string update;
  {
    DriverProcess setup = start_driver();
    install(setup);
    update = prepare(setup, "update");
    if (kill.rollback) {
      control_store("refuse-completion");
      EXPECT_EQ(call(setup, "downloader_apply_update", {{"sessionId", update}})["error"],
                "DOWNLOAD_API_UNAVAILABLE");
    }
    setup.finish(deadline_in(kPatience));
  }

  testing::FileWatch watch;
  const bool watching = !kill.marker.empty()        ? watch.watch(staging(update))
                        : kill.folder == "pack"     ? watch.watch(dest / "pack")
                        : kill.folder == "prepared" ? watch.watch(staging(update) / "prepared", true)
                        : kill.folder == "staging"  ? watch.watch(staging(update))
                                                    : watch.watch(backups(update), true);
  ASSERT_TRUE(watching);
  const std::string command = kill.rollback ? "downloader_rollback_update" : "downloader_apply_update";
  {
    DriverProcess doomed = start_driver();
    ASSERT_TRUE(doomed.send(1, command, {{"sessionId", update}}));
    int seen = 0;
    const bool reached = watch.wait_for(
        [&](const testing::FileWatch::Event& e) {
          if (!kill.marker.empty()) return e.change == testing::FileWatch::Change::Arrived && e.name == kill.marker;
          const bool leaving = e.change != testing::FileWatch::Change::Arrived;
          return (kill.any_leaving ? leaving : e.change == kill.change) && ++seen == kill.count;
        },
        deadline_in(kPatience));
    ASSERT_TRUE(reached) << kill.name;
    ASSERT_TRUE(doomed.process().signal(SIGKILL));
    doomed.process().wait(deadline_in(kPatience));
    if (kill.mid_work) {
      // Killed before it answered.
      while (auto line = doomed.next_line(deadline_in(kPatience)))
        EXPECT_FALSE(line->contains("id")) << line->dump();
    }
  }

  DriverProcess again = start_driver();
  expect_promise(again, testing::Moment::AfterAKill, "killed");
  if (kill.rollback) {
    // A rollback begun and not recorded: the files are of neither release
    // (or of the one before), and nothing confirms the record's release.
    const json saved = state(again);
    if (saved["status"] == "INSTALLED_LOCAL") {
      EXPECT_EQ(call(again, "downloader_confirm_installation")["error"], "INSTALLATION_PAYLOAD_INCOMPLETE");
      EXPECT_EQ(state(again), saved);
    }
  }
  const json answer = call(again, command, {{"sessionId", update}});
  expect_whole_markers(update);
  if (kill.folder == "backups" || kill.folder == "staging") {
    // The rollback was over once its record was saved: a new one is
    // refused, and the installation is the one before the update.
    EXPECT_EQ(answer["error"], "UPDATE_ROLLBACK_NOT_ALLOWED");
    EXPECT_EQ(state(again), first);
    EXPECT_EQ(files_below(dest), original);
    // The check finishes what the clean-up left: the session the store
    // offers again is prepared and applied afresh.
    EXPECT_EQ(prepare(again, "update"), update);
    const json applied = call(again, "downloader_apply_update", {{"sessionId", update}});
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
    EXPECT_EQ(files_below(dest), release_tree(releases.update));
    EXPECT_EQ(backups_of(update), update_backups());
  } else if (kill.rollback) {
    // Killed right after its last marker, the rollback may have saved its
    // record already: it is then over and a new one is refused. Either
    // way the installation is the one before the update.
    const bool over = !kill.mid_work && answer.value("error", "") == "UPDATE_ROLLBACK_NOT_ALLOWED";
    if (!over) {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"], first);
    }
    EXPECT_EQ(state(again), first);
    EXPECT_EQ(files_below(dest), original);
  } else {
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["status"], "CONFIRMED");
    EXPECT_EQ(answer["ok"]["sessionId"], update);
    EXPECT_EQ(files_below(dest), release_tree(releases.update));
    EXPECT_EQ(backups_of(update), update_backups());
  }
  expect_promise(again, testing::Moment::Settled, "the same command again");
  again.finish(deadline_in(kPatience));
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledDriver,
    ::testing::Values(
        KillPoint{"ApplyingMarker", false, "applying.marker", ""},
        KillPoint{"InMidMoveAside", false, "", "pack", testing::FileWatch::Change::Left, kPackFiles / 2, true},
        KillPoint{"MovedAsideMarker", false, "moved-aside.marker", ""},
        KillPoint{"InMidPlacement", false, "", "prepared", testing::FileWatch::Change::Left, kPackFiles / 2, true},
        KillPoint{"AppliedMarker", false, "applied.marker", ""},
        KillPoint{"RollingBackMarker", true, "rolling-back.marker", ""},
        KillPoint{"InMidRestore", true, "", "pack", testing::FileWatch::Change::Left, kPackFiles / 2, true, true},
        KillPoint{"RolledBackMarker", true, "rolled-back.marker", ""},
        KillPoint{"AfterTheRollbacksRecord", true, "", "backups", testing::FileWatch::Change::Removed},
        KillPoint{"InMidTheRollbacksCleanUp", true, "", "staging", testing::FileWatch::Change::Removed}),
    [](const ::testing::TestParamInfo<KillPoint>& point) { return point.param.name; });

}  // namespace
}  // namespace kestrune
