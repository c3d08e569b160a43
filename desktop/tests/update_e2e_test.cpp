// Updates and edition upgrades through the headless driver against the
// standalone fake store over TLS: the checks and what they write, the
// preparations and what they fetch, a store session not yet complete, a
// preparation killed in mid-download and started again, and rebinding the
// record to a moved installation.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/sha256.h"
#include "download_engine/object_transfer.h"
#include "support/driver_fixture.h"
#include "support/release_builder.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::random_bytes;
using testing::read_file_bytes;
using testing::Step;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

// The installed release, its update and the upgrade to another edition.
// The update renames one path in letter case only, changes three files (one
// keeping its size, one larger than the engine's transfer buffer, so that a
// stall inside it leaves a partial file), removes one, and adds three: one
// copying an installed file's content and two sharing one new object.
struct Releases {
  Files base, update, upgrade;

  Releases() {
    std::mt19937_64 rng(77);
    const std::string level = random_bytes(rng, 2000), keep = random_bytes(rng, 3000);
    const std::string fresh = random_bytes(rng, 1500);
    base = {{"data/Level.pak", level},
            {"data/keep.bin", keep},
            {"data/change.bin", random_bytes(rng, 2500)},
            {"data/gone.bin", random_bytes(rng, 1000)},
            {"bin/game.exe", random_bytes(rng, 4000)},
            {"big.bin", random_bytes(rng, 3 * download_engine::kTransferBufferSize)},
            {"docs/readme.txt", "readme of the standard edition\n"}};
    update = {{"data/level.pak", level},
              {"data/keep.bin", keep},
              {"data/change.bin", random_bytes(rng, 2500)},
              {"bin/game.exe", random_bytes(rng, 4100)},
              {"big.bin", random_bytes(rng, 3 * download_engine::kTransferBufferSize)},
              {"docs/readme.txt", base["docs/readme.txt"]},
              {"new/copy-of-keep.bin", keep},
              {"new/fresh.bin", fresh},
              {"new/fresh-twin.bin", fresh}};
    upgrade = {{"data/level.pak", level},
               {"data/keep.bin", random_bytes(rng, 3000)},
               {"bin/game.exe", base["bin/game.exe"]},
               {"big.bin", base["big.bin"]},
               {"docs/readme.txt", "readme of the deluxe edition\n"},
               {"edition/extra.bin", random_bytes(rng, 5000)}};
  }

  // The bytes of the distinct contents of `target` that `installed` holds
  // nowhere: what a session downloads.
  static std::uint64_t lacking_bytes(const Files& installed, const Files& target) {
    std::set<std::string> have, lacking;
    for (const auto& [path, bytes] : installed) have.insert(bytes);
    for (const auto& [path, bytes] : target) {
      if (!have.contains(bytes)) lacking.insert(bytes);
    }
    std::uint64_t total = 0;
    for (const auto& bytes : lacking) total += bytes.size();
    return total;
  }
};

// The regular files below `root` by relative path, skipping the paths that
// begin with any of `skipped`.
Files files_below(const fs::path& root, const std::vector<std::string>& skipped = {}) {
  Files out;
  for (const auto& [path, content] : testing::snapshot(root.string())) {
    if (content == "<dir>") continue;
    if (std::any_of(skipped.begin(), skipped.end(), [&](const std::string& s) { return path.starts_with(s); })) {
      continue;
    }
    out[path] = content;
  }
  return out;
}

class UpdateEndToEnd : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(tmp / "games"); }

  // Starts the store on the three releases with `extra` options.
  void start_store(const std::vector<std::string>& extra = {}) {
    start_store_on(releases.base, releases.update, releases.upgrade, 21, extra);
  }

  // A first installation of the base release, confirmed.
  void install(DriverProcess& driver) {
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
  }

  // The text of the last answer the driver gave, as written.
  static std::string last_answer_text(const DriverProcess& driver) {
    for (std::size_t i = driver.lines().size(); i-- > 0;) {
      if (driver.lines()[i].contains("id")) return driver.texts()[i];
    }
    return {};
  }

  fs::path session_dir(const std::string& session) const { return dest / ".kestrune" / "update-staging" / session; }

  json journal_of(const std::string& session) const {
    return json::parse(read_file_bytes(session_dir(session) / "update-plan.json"));
  }

  // The session's prepared state: the journal, the marker holding the
  // journal's plan hash, one object file per content the installation
  // lacks, and the prepared file of every new and changed path, nothing else.
  void expect_prepared(const std::string& session, const Files& installed, const Files& target) {
    Files staged = files_below(session_dir(session));
    EXPECT_EQ(staged["payload-ready.marker"], journal_of(session)["planSha256"].get<std::string>());
    staged.erase("payload-ready.marker");
    EXPECT_TRUE(staged.erase("update-plan.json"));
    std::set<std::string> have, lacking;
    for (const auto& [path, bytes] : installed) have.insert(bytes);
    Files changed;
    for (const auto& [path, bytes] : target) {
      if (!have.contains(bytes)) lacking.insert(bytes);
      const auto before = installed.find(path);
      const bool case_only = path == "data/level.pak";  // unchanged: "data/Level.pak" holds it
      if (!case_only && (before == installed.end() || before->second != bytes)) changed["prepared/" + path] = bytes;
    }
    std::multiset<std::string> objects;
    Files prepared;
    for (const auto& [path, bytes] : staged) {
      if (path.starts_with("objects/")) {
        objects.insert(bytes);
      } else {
        prepared[path] = bytes;
      }
    }
    EXPECT_TRUE(objects == std::multiset<std::string>(lacking.begin(), lacking.end()))
        << objects.size() << " objects for " << lacking.size() << " lacking contents";
    EXPECT_TRUE(prepared == changed) << prepared.size() << " prepared files for " << changed.size() << " changes";
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
};

TEST_F(UpdateEndToEnd, ChecksAnswerUpToDatePendingAndAvailableAndWriteOnlyTheJournal) {
  start_store({"--hold-update"});
  DriverProcess driver = start_driver();
  // Nothing is checked for an installation that is not confirmed.
  EXPECT_EQ(call(driver, "downloader_check_update")["error"], "UPDATE_CONFIRMED_INSTALLATION_REQUIRED");
  EXPECT_EQ(call(driver, "downloader_check_upgrade")["error"], "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED");
  install(driver);
  const Files installed = files_below(dest);

  EXPECT_TRUE(call(driver, "downloader_check_update").contains("ok"));
  EXPECT_EQ(last_answer_text(driver),
            R"({"id":)" + std::to_string(next_id) + R"(,"ok":{"status":"UP_TO_DATE","version":"1.0.0"}})");
  EXPECT_TRUE(call(driver, "downloader_check_upgrade").contains("ok"));
  EXPECT_EQ(last_answer_text(driver), R"({"id":)" + std::to_string(next_id) + R"(,"ok":{"status":"PENDING"}})");
  EXPECT_EQ(call(driver, "downloader_prepare_update")["error"], "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(call(driver, "downloader_prepare_upgrade")["error"], "UPGRADE_NOT_AVAILABLE");
  EXPECT_FALSE(fs::exists(dest / ".kestrune" / "update-staging"));
  EXPECT_TRUE(files_below(dest) == installed);

  control_store("publish-update");
  control_store("complete-purchase");
  // A file of the user's where the update puts a new one, and a file to be
  // deleted that the user changed: two collision backups.
  write_file_bytes(dest / "new" / "fresh.bin", "the user's own file");
  write_file_bytes(dest / "data" / "gone.bin", "changed by the user");
  const Files before_check = files_below(dest);

  const json update = call(driver, "downloader_check_update")["ok"];
  const std::string session = update["sessionId"];
  const std::string text = last_answer_text(driver);
  EXPECT_EQ(text, R"({"id":)" + std::to_string(next_id) + R"(,"ok":{"status":"AVAILABLE","sessionId":")" + session +
                      R"(","version":"1.1.0","newFiles":3,"modifiedFiles":3,"deletedFiles":1,"downloadBytes":)" +
                      std::to_string(Releases::lacking_bytes(releases.base, releases.update)) +
                      R"(,"collisionBackups":2}})");
  // Only the session's journal and its empty objects folder were written.
  EXPECT_TRUE(files_below(dest, {".kestrune/update-staging/"}) == before_check);
  EXPECT_EQ(
      testing::snapshot(session_dir(session).string()),
      (std::map<std::string, std::string>{
          {"objects", "<dir>"}, {"update-plan.json", read_file_bytes(session_dir(session) / "update-plan.json")}}));
  const json journal = journal_of(session);
  EXPECT_EQ(journal["sessionId"], session);
  EXPECT_EQ(journal["installationRoot"], dest.string());
  EXPECT_EQ(journal["targetReleaseId"], store->info()["updateReleaseId"]);

  // A second check of the same session finds its journal and leaves it as it was.
  const std::uint64_t journal_inode = testing::inode_of((session_dir(session) / "update-plan.json").string());
  const std::string journal_bytes = read_file_bytes(session_dir(session) / "update-plan.json");
  EXPECT_EQ(call(driver, "downloader_check_update")["ok"], update);
  EXPECT_EQ(testing::inode_of((session_dir(session) / "update-plan.json").string()), journal_inode);
  EXPECT_EQ(read_file_bytes(session_dir(session) / "update-plan.json"), journal_bytes);

  // The upgrade: another edition, its own session.
  const json upgrade = call(driver, "downloader_check_upgrade")["ok"];
  EXPECT_EQ(upgrade["status"], "AVAILABLE");
  EXPECT_NE(upgrade["sessionId"], session);
  EXPECT_EQ(upgrade["version"], "2.0.0");
  EXPECT_EQ(upgrade["newFiles"], 1);
  EXPECT_EQ(upgrade["modifiedFiles"], 2);
  EXPECT_EQ(upgrade["deletedFiles"], 2);
  EXPECT_EQ(upgrade["downloadBytes"], Releases::lacking_bytes(releases.base, releases.upgrade));
  EXPECT_EQ(upgrade["collisionBackups"], 1);  // the changed file the upgrade deletes
  EXPECT_TRUE(fs::exists(session_dir(upgrade["sessionId"]) / "update-plan.json"));

  // The record was only read.
  const json record = call(driver, "downloader_installation_state")["ok"];
  EXPECT_EQ(record["status"], "CONFIRMED");
  EXPECT_EQ(record["releaseId"], store->info()["releaseId"]);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

TEST_F(UpdateEndToEnd, PreparationFetchesOnlyWhatTheInstallationLacksAndTakesTheRestFromIt) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);
  const Files installed = files_below(dest);
  const std::string session = call(driver, "downloader_check_update")["ok"]["sessionId"];

  const auto [answer, lines] = call_with_events(driver, "downloader_prepare_update");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json result = answer["ok"];
  const std::uint64_t lacking = Releases::lacking_bytes(releases.base, releases.update);
  EXPECT_EQ(result, (json{{"sessionId", session},
                          {"status", "PREPARED_LOCAL"},
                          {"verifiedObjects", 4},
                          {"verifiedBytes", lacking},
                          {"totalObjects", 4},
                          {"totalBytes", lacking}}));
  EXPECT_EQ(testing::steps_of(lines), (std::vector<Step>{{"preparing", "authorize"}, {"downloading", "download"}}));
  for (const auto& event : testing::events_of(lines)) {
    EXPECT_EQ(event["totalBytes"], lacking);
    EXPECT_EQ(event["totalObjects"], 4);
  }
  expect_prepared(session, releases.base, releases.update);
  // The live installation is untouched; an installed content is copied from
  // it, never linked; of the two paths of one downloaded object, one is a
  // second name of it (this volume has links), the other a copy.
  EXPECT_TRUE(files_below(dest, {".kestrune/update-staging/"}) == installed);
  const fs::path prepared = session_dir(session) / "prepared";
  EXPECT_NE(testing::inode_of((prepared / "new/copy-of-keep.bin").string()),
            testing::inode_of((dest / "data/keep.bin").string()));
  std::set<std::uint64_t> objects;
  for (const auto& object : fs::directory_iterator(session_dir(session) / "objects")) {
    objects.insert(testing::inode_of(object.path().string()));
  }
  const std::uint64_t fresh = testing::inode_of((prepared / "new/fresh.bin").string());
  const std::uint64_t twin = testing::inode_of((prepared / "new/fresh-twin.bin").string());
  EXPECT_NE(fresh, twin);
  EXPECT_EQ(objects.count(fresh) + objects.count(twin), 1u);
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"]["status"], "CONFIRMED");

  // Again: everything is found in place, nothing is fetched.
  const json again = call(driver, "downloader_prepare_update");
  EXPECT_EQ(again["ok"]["status"], "PREPARED_LOCAL") << again.dump();
  expect_prepared(session, releases.base, releases.update);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);

  // Every object was fetched once: the base release's by the installation,
  // the update's lacking ones by the preparation; the installed content
  // that the update copies was not fetched again, the upgrade's not at all.
  const json stats = stop_store();
  std::size_t fetched = 0;
  for (const auto& object : stats["objects"]) {
    const bool upgrade_only = object["releaseId"] == store->info()["upgradeReleaseId"];
    EXPECT_EQ(object["requests"], upgrade_only ? 0 : 1) << object.dump();
    fetched += upgrade_only ? 0 : 1;
  }
  EXPECT_EQ(fetched, releases.base.size() + 4);
}

TEST_F(UpdateEndToEnd, AStoreSessionNotYetCompleteIsAnsweredAsItStandsWithoutAPreparedTree) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);
  const Files installed = files_below(dest);
  control_store("verify-active");  // the store has not taken the session in yet

  const json first = call(driver, "downloader_prepare_upgrade");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string session = first["ok"]["sessionId"];
  const std::uint64_t lacking = Releases::lacking_bytes(releases.base, releases.upgrade);
  EXPECT_EQ(first["ok"], (json{{"sessionId", session},
                               {"status", "ACTIVE"},
                               {"verifiedObjects", 3},
                               {"verifiedBytes", lacking},
                               {"totalObjects", 3},
                               {"totalBytes", lacking}}));
  EXPECT_FALSE(fs::exists(session_dir(session) / "prepared"));
  EXPECT_FALSE(fs::exists(session_dir(session) / "payload-ready.marker"));
  EXPECT_EQ(files_below(session_dir(session) / "objects").size(), 3u);

  // Run again, the job completes from what is on disk.
  const json second = call(driver, "downloader_prepare_upgrade");
  EXPECT_EQ(second["ok"]["status"], "PREPARED_LOCAL") << second.dump();
  expect_prepared(session, releases.base, releases.upgrade);
  EXPECT_TRUE(files_below(dest, {".kestrune/update-staging/"}) == installed);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  // Each object of the installation and of the upgrade fetched once, none
  // of the update.
  const json stats = stop_store();
  for (const auto& object : stats["objects"]) {
    EXPECT_EQ(object["requests"], object["releaseId"] == store->info()["updateReleaseId"] ? 0 : 1) << object.dump();
  }
}

TEST_F(UpdateEndToEnd, RebindFollowsAMovedInstallationKeepsItsStatusAndRefusesAChangedCopy) {
  // The store cannot complete the first installation: it stays INSTALLED_LOCAL.
  start_store({"--complete-status", "503"});
  DriverProcess driver = start_driver();
  EXPECT_EQ(call(driver, "downloader_rebind_installation", {{"destination", dest.string()}})["error"],
            "DOWNLOADER_STATE_INVALID");
  EXPECT_EQ(call(driver, "downloader_start_download", {{"destination", dest.string()}})["ok"]["status"],
            "INSTALLED_LOCAL");
  const json record = call(driver, "downloader_installation_state")["ok"];

  // The user moves the folder; a copy of it with one file changed in place
  // (same size) and a folder without an installation lie beside it.
  const fs::path moved = tmp / "elsewhere" / "game";
  fs::create_directories(moved.parent_path());
  fs::rename(dest, moved);
  const fs::path changed = tmp / "elsewhere" / "changed";
  fs::copy(moved, changed, fs::copy_options::recursive);
  std::string exe = releases.base.at("bin/game.exe");
  exe[10] ^= 0x55;
  write_file_bytes(changed / "bin/game.exe", exe);
  fs::create_directories(tmp / "elsewhere" / "empty");

  struct Refusal {
    std::string destination;
    std::string code;
  };
  for (const auto& r :
       std::vector<Refusal>{{changed.string(), "UPDATE_BASE_CONTENT_INVALID"},
                            {(tmp / "elsewhere" / "empty").string(), "INSTALLATION_JOURNAL_MISMATCH"},
                            {dest.string(), "INSTALLATION_ROOT_INVALID"},
                            {"elsewhere/game", "INSTALLATION_ROOT_INVALID"},
                            {"", "INSTALLATION_ROOT_INVALID"}}) {
    EXPECT_EQ(call(driver, "downloader_rebind_installation", {{"destination", r.destination}})["error"], r.code)
        << r.destination;
  }
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"], record);  // unchanged by every refusal

  // White space around the folder is no part of it.
  const json rebound = call(driver, "downloader_rebind_installation",
                            {{"destination", " \n" + moved.string() + "\t "}})["ok"];
  json expected = record;
  expected["destination"] = moved.string();
  EXPECT_EQ(rebound, expected);
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"], expected);
  // Confirmed at its new place, then checked there.
  EXPECT_EQ(call(driver, "downloader_confirm_installation")["ok"]["destination"], moved.string());
  EXPECT_EQ(call(driver, "downloader_check_update")["ok"]["status"], "AVAILABLE");
  EXPECT_TRUE(fs::exists(moved / ".kestrune" / "update-staging"));
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

// A release path that spells the installation's metadata folder another
// way (its K the Kelvin sign, which the update's path key makes a "k") is
// refused by the check and the preparation before anything is written.
TEST_F(UpdateEndToEnd, AReleasePathReachingTheMetadataFolderByLetterCaseIsRefused) {
  Files update = releases.update;
  update[".\u212Aestrune/installed-manifest.json"] = "{\"schemaVersion\":1}";
  start_store_on(releases.base, update, releases.upgrade, 21, {});
  DriverProcess driver = start_driver();
  install(driver);
  const auto before = testing::snapshot(dest.string());
  EXPECT_EQ(call(driver, "downloader_check_update")["error"], "INSTALLATION_MANIFEST_PATH_INVALID");
  EXPECT_EQ(call(driver, "downloader_prepare_update")["error"], "INSTALLATION_MANIFEST_PATH_INVALID");
  EXPECT_EQ(testing::snapshot(dest.string()), before);
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

// Nothing of a preparation goes through a link planted in the session's
// folders ("other-disk" stands for another disk); with the folders its own
// again, the same preparation completes.
TEST_F(UpdateEndToEnd, APreparationNeverWritesThroughALinkInTheSessionsFolders) {
  start_store({"--purchase", "complete"});
  DriverProcess driver = start_driver();
  install(driver);
  const std::string session = call(driver, "downloader_check_update")["ok"]["sessionId"];
  const fs::path other_disk = tmp / "other-disk";
  fs::create_directories(other_disk);
  for (const std::string folder : {"objects", "prepared"}) {
    SCOPED_TRACE(folder);
    const fs::path planted = session_dir(session) / folder;
    fs::remove_all(planted);
    fs::create_directory_symlink(other_disk, planted);
    EXPECT_EQ(call(driver, "downloader_prepare_update")["error"], "INSTALLATION_REPARSE_POINT_REJECTED");
    EXPECT_TRUE(fs::is_empty(other_disk));
    fs::remove(planted);
    if (folder == "objects") fs::create_directory(planted);
  }
  const json prepared = call(driver, "downloader_prepare_update");
  EXPECT_EQ(prepared["ok"]["status"], "PREPARED_LOCAL") << prepared.dump();
  expect_prepared(session, releases.base, releases.update);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

// The files in a session's objects folder: complete objects by name, and
// part files by name with their sizes.
struct ObjectsFolder {
  std::map<std::string, std::string> complete;
  std::map<std::string, std::uintmax_t> parts;
};

ObjectsFolder objects_in(const fs::path& folder) {
  ObjectsFolder found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".part")) {
      found.parts[name] = fs::file_size(entry.path(), ec);
    } else {
      found.complete[name] = read_file_bytes(entry.path());
    }
  }
  return found;
}

TEST_F(UpdateEndToEnd, APreparationKilledInMidDownloadEndsAsAnUninterruptedOneAndTrustsNothingUnchecked) {
  const std::uint64_t stall_after = download_engine::kTransferBufferSize + download_engine::kTransferBufferSize / 2;
  start_store(
      {"--purchase", "complete", "--stall", "big.bin:" + std::to_string(stall_after), "--stall-in", "update"});
  std::string session;
  ObjectsFolder at_kill;
  Files installed;
  {
    DriverProcess first = start_driver();
    install(first);
    installed = files_below(dest);
    session = call(first, "downloader_check_update")["ok"]["sessionId"];
    ASSERT_TRUE(first.send("prepare", "downloader_prepare_update"));
    ASSERT_TRUE(store->next_notice(deadline_in(kPatience)).has_value());
    // The three small objects are in place and the big one is cut off after
    // a whole buffer: then the driver dies.
    const auto until = deadline_in(kPatience);
    for (;;) {
      at_kill = objects_in(session_dir(session) / "objects");
      const bool big_partial = std::any_of(at_kill.parts.begin(), at_kill.parts.end(), [](const auto& p) {
        return p.second >= download_engine::kTransferBufferSize;
      });
      if (at_kill.complete.size() == 3 && big_partial) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(first.process().signal(SIGKILL));
    EXPECT_EQ(first.process().wait(deadline_in(kPatience)), 128 + SIGKILL);
  }
  // What the dead run left is not trusted blindly: one object changed in
  // place (same size), one emptied.
  auto it = at_kill.complete.begin();
  const std::string altered = it->first, emptied = (++it)->first;
  std::string bytes = at_kill.complete.at(altered);
  bytes[0] ^= 0x01;
  write_file_bytes(session_dir(session) / "objects" / altered, bytes);
  write_file_bytes(session_dir(session) / "objects" / emptied, "");
  const std::uint64_t partial = at_kill.parts.begin()->second;

  DriverProcess second = start_driver();
  EXPECT_EQ(call(second, "downloader_installation_state")["ok"]["status"], "CONFIRMED");
  const auto [answer, lines] = call_with_events(second, "downloader_prepare_update");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "PREPARED_LOCAL");
  EXPECT_EQ(answer["ok"]["sessionId"], session);
  expect_prepared(session, releases.base, releases.update);
  EXPECT_TRUE(files_below(dest, {".kestrune/update-staging/"}) == installed);
  EXPECT_EQ(second.finish(deadline_in(kPatience)), 0);
  // The resumed job counts from the bytes it found good: the intact object
  // and the part file.
  const auto events = testing::events_of(lines);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["step"], "authorize");
  EXPECT_EQ(events.front()["receivedBytes"].get<std::uint64_t>(),
            std::next(at_kill.complete.begin(), 2)->second.size() + partial);

  // Each object was fetched once, except the big one, resumed from where it
  // was cut off, and the two spoiled ones, fetched again whole.
  const json stats = stop_store();
  for (const auto& object : stats["objects"]) {
    if (object["releaseId"] != store->info()["updateReleaseId"]) continue;
    const std::string id = object["storageObjectId"];
    if (object["path"] == "big.bin") {
      EXPECT_EQ(object["ranges"], (json{"", "bytes=" + std::to_string(partial) + "-"}));
    } else if (id == altered || id == emptied) {
      EXPECT_EQ(object["ranges"], (json{"", ""})) << object.dump();
    } else {
      EXPECT_EQ(object["requests"], 1) << object.dump();
    }
  }
}

}  // namespace
}  // namespace kestrune
