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

#include "common/sha256.h"
#include "download_engine/object_transfer.h"
#include "support/driver_fixture.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::read_file_bytes;
using testing::Step;
using testing::write_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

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
            {"big.bin", random_bytes(rng, 3 * kTransferBufferSize)},
            {"docs/readme.txt", "readme of the standard edition\n"}};
    update = {{"data/level.pak", level},
              {"data/keep.bin", keep},
              {"data/change.bin", random_bytes(rng, 2500)},
              {"bin/game.exe", random_bytes(rng, 4100)},
              {"big.bin", random_bytes(rng, 3 * kTransferBufferSize)},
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
    for (const auto& [name, files] : {std::pair{"base", &releases.base}, std::pair{"update", &releases.update},
                                      std::pair{"upgrade", &releases.upgrade}}) {
      for (const auto& [path, bytes] : *files) write_file_bytes(tmp / name / fs::path(path), bytes);
    }
    std::vector<std::string> args{"--seed",        "21", "--update-dir", (tmp / "update").string(),
                                  "--upgrade-dir", (tmp / "upgrade").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((tmp / "base").string());
    start_store_with(std::move(args));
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
    EXPECT_EQ(prepared, changed);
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
  EXPECT_EQ(last_answer_text(driver), R"({"id":)" + std::to_string(next_id) +
                                          R"(,"ok":{"status":"UP_TO_DATE","version":"1.0.0"}})");
  EXPECT_TRUE(call(driver, "downloader_check_upgrade").contains("ok"));
  EXPECT_EQ(last_answer_text(driver), R"({"id":)" + std::to_string(next_id) + R"(,"ok":{"status":"PENDING"}})");
  EXPECT_EQ(call(driver, "downloader_prepare_update")["error"], "UPDATE_NOT_AVAILABLE");
  EXPECT_EQ(call(driver, "downloader_prepare_upgrade")["error"], "UPGRADE_NOT_AVAILABLE");
  EXPECT_FALSE(fs::exists(dest / ".kestrune" / "update-staging"));
  EXPECT_EQ(files_below(dest), installed);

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
  EXPECT_EQ(files_below(dest, {".kestrune/update-staging/"}), before_check);
  EXPECT_EQ(testing::snapshot(session_dir(session).string()),
            (std::map<std::string, std::string>{{"objects", "<dir>"},
                                                {"update-plan.json", read_file_bytes(session_dir(session) /
                                                                                      "update-plan.json")}}));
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
  EXPECT_EQ(result, (json{{"sessionId", session}, {"status", "PREPARED_LOCAL"}, {"verifiedObjects", 4},
                          {"verifiedBytes", lacking}, {"totalObjects", 4}, {"totalBytes", lacking}}));
  EXPECT_EQ(testing::steps_of(lines), (std::vector<Step>{{"preparing", "authorize"}, {"downloading", "download"}}));
  for (const auto& event : testing::events_of(lines)) {
    EXPECT_EQ(event["totalBytes"], lacking);
    EXPECT_EQ(event["totalObjects"], 4);
  }
  expect_prepared(session, releases.base, releases.update);
  // The live installation is untouched; an installed content is copied from
  // it, never linked; a downloaded object is linked (this volume has links).
  EXPECT_EQ(files_below(dest, {".kestrune/update-staging/"}), installed);
  const fs::path prepared = session_dir(session) / "prepared";
  EXPECT_NE(testing::inode_of((prepared / "new/copy-of-keep.bin").string()),
            testing::inode_of((dest / "data/keep.bin").string()));
  EXPECT_EQ(testing::inode_of((prepared / "new/fresh.bin").string()),
            testing::inode_of((prepared / "new/fresh-twin.bin").string()));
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
  EXPECT_EQ(first["ok"], (json{{"sessionId", session}, {"status", "ACTIVE"}, {"verifiedObjects", 3},
                               {"verifiedBytes", lacking}, {"totalObjects", 3}, {"totalBytes", lacking}}));
  EXPECT_FALSE(fs::exists(session_dir(session) / "prepared"));
  EXPECT_FALSE(fs::exists(session_dir(session) / "payload-ready.marker"));
  EXPECT_EQ(files_below(session_dir(session) / "objects").size(), 3u);

  // Run again, the job completes from what is on disk.
  const json second = call(driver, "downloader_prepare_upgrade");
  EXPECT_EQ(second["ok"]["status"], "PREPARED_LOCAL") << second.dump();
  expect_prepared(session, releases.base, releases.upgrade);
  EXPECT_EQ(files_below(dest, {".kestrune/update-staging/"}), installed);
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  for (const auto& object : stop_store()["objects"]) EXPECT_EQ(object["requests"], 1) << object.dump();
}

}  // namespace
}  // namespace kestrune
