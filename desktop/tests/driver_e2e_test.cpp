// The headless driver `kestrune-cmd` run as a process of its own against the
// standalone `fake-store` process over TLS: a fresh installation, a driver
// killed in mid-download and started again, a completion the store refuses,
// bad destinations and command names, the start-up failures, and drivers
// starting side by side on a new data directory.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "download_engine/object_transfer.h"
#include "support/driver_fixture.h"
#include "support/processes.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::events_of;
using testing::FakeStoreProcess;
using testing::random_bytes;
using testing::Step;
using testing::steps_of;
using testing::wait_for_text;

constexpr auto kPatience = testing::kDriverPatience;

std::string read_file(const fs::path& path) { return testing::read_file_bytes(path); }
void write_file(const fs::path& path, const std::string& bytes) { testing::write_file_bytes(path, bytes); }

// The release of these tests, written as a directory for the store to serve.
// In path order its distinct objects are a/00..a/05, the empty file, the
// Unicode name and, last and alone in its group of four, z/big.bin, which is
// larger than the engine's transfer buffer so that a stall inside it leaves
// a partial file on disk. Two paths repeat an earlier file's content.
std::map<std::string, std::string> test_release() {
  std::mt19937_64 rng(2024);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i) files["a/0" + std::to_string(i) + ".bin"] = random_bytes(rng, 3000 + 700 * i);
  files["a/empty.txt"] = "";
  files["b/copy-of-00.bin"] = files["a/00.bin"];
  files["b/nested/deeper/copy-of-03.bin"] = files["a/03.bin"];
  files
      ["b/\xC3\x9Cn\xC3\xAF"
       "code name.txt"] = "text under a name that is not ASCII\n";
  files["z/big.bin"] = random_bytes(rng, 3 * download_engine::kTransferBufferSize);
  return files;
}
constexpr std::size_t kTestObjects = 9;
const std::string kBigPath = "z/big.bin";

class DriverEndToEnd : public testing::DriverFixture {
 protected:
  void SetUp() override { fs::create_directories(games); }

  // Starts the store on the test release with `extra` options.
  void start_store(const std::vector<std::string>& extra = {}) {
    for (const auto& [path, bytes] : release) write_file(tmp / "release" / fs::path(path), bytes);
    std::vector<std::string> args{"--seed", "11"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((tmp / "release").string());
    start_store_with(std::move(args));
  }

  std::vector<fs::path> staging_roots() const {
    std::vector<fs::path> roots;
    for (const auto& entry : fs::directory_iterator(games)) {
      if (entry.path().filename().string().starts_with(".kestrune-staging-")) roots.push_back(entry.path());
    }
    return roots;
  }

  // Waits until the part file of the big object in the one staging root
  // holds bytes (the engine writes whole buffers, so only a stall past the
  // first buffer leaves some on disk).
  bool wait_for_partial_big_object() {
    const auto until = deadline_in(kPatience);
    for (;;) {
      const auto roots = staging_roots();
      std::error_code ec;
      if (roots.size() == 1 && fs::file_size(roots.front() / "payload" / "z" / "big.bin.part", ec) > 0 && !ec) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void expect_installed(const fs::path& dest) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), dest).generic_string());
    }
    for (const auto& [path, bytes] : release) {
      EXPECT_TRUE(found.erase(path)) << "missing " << path;
      EXPECT_TRUE(read_file(dest / fs::path(path)) == bytes) << "different bytes in " << path;
    }
    found.erase(".kestrune/installed-manifest.json");
    found.erase("kestrune-install.log");
    EXPECT_TRUE(found.empty()) << "unexpected file " << *found.begin();
  }

  const fs::path games = tmp / "games";
  const std::map<std::string, std::string> release = test_release();
};

TEST_F(DriverEndToEnd, FreshInstallationDeliversEveryFileAndIsConfirmed) {
  start_store();
  DriverProcess driver = start_driver();
  const std::string dest = (games / "Kestrune Game").string();

  EXPECT_TRUE(call(driver, "downloader_installation_state")["ok"].is_null());
  const json resolved = call(driver, "downloader_resolve_download")["ok"];
  EXPECT_EQ(resolved["releaseId"], store->info()["releaseId"]);
  EXPECT_EQ(resolved["files"].size(), release.size());
  EXPECT_EQ(resolved["totalObjects"], kTestObjects);
  const json preflight = call(driver, "downloader_preflight_installation", {{"destination", dest}})["ok"];
  EXPECT_EQ(preflight["state"], "FRESH");
  EXPECT_EQ(preflight["filesystem"], "NTFS");

  const auto [answer, lines] = call_with_events(driver, "downloader_start_download", {{"destination", dest}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json result = answer["ok"];
  EXPECT_EQ(result["status"], "COMPLETED");
  EXPECT_EQ(result["sessionId"], resolved["sessionId"]);
  EXPECT_EQ(result["verifiedObjects"], kTestObjects);
  EXPECT_EQ(result["totalObjects"], kTestObjects);
  EXPECT_EQ(result["verifiedBytes"], resolved["totalBytes"]);

  // The events, all before the answer, in their order.
  const std::vector<Step> expected{{"preparing", "resolve"},    {"preparing", "plan"},
                                   {"preparing", "initialize"}, {"preparing", "persist"},
                                   {"preparing", "authorize"},  {"downloading", "download"},
                                   {"verifying", "verify"},     {"finalizing", "finalize"}};
  EXPECT_EQ(steps_of(lines), expected);
  EXPECT_TRUE(lines.back().contains("id")) << "an event came after the answer";
  // Within the download the received bytes never go down, whichever worker
  // reports.
  std::uint64_t most = 0;
  for (const auto& e : events_of(lines)) {
    if (e["step"] == "download") {
      EXPECT_GE(e["receivedBytes"].get<std::uint64_t>(), most) << e.dump();
      most = std::max(most, e["receivedBytes"].get<std::uint64_t>());
    }
    if (e["step"] != "resolve") {
      EXPECT_EQ(e["totalBytes"], resolved["totalBytes"]);
    }
  }
  EXPECT_EQ(most, resolved["totalBytes"].get<std::uint64_t>());

  expect_installed(dest);
  const json record = call(driver, "downloader_installation_state")["ok"];
  EXPECT_EQ(record["status"], "CONFIRMED");
  EXPECT_EQ(record["destination"], dest);
  EXPECT_EQ(record["sessionId"], resolved["sessionId"]);
  EXPECT_TRUE(staging_roots().empty());
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  EXPECT_TRUE(driver.bad_lines().empty());

  // Paths in diagnostic lines are quoted.
  const std::string log = read_file(driver_log());
  const std::string staging = (games / (".kestrune-staging-" + resolved["sessionId"].get<std::string>())).string();
  EXPECT_NE(log.find("downloader: planned staging=\"" + staging + "\" dest_exists=false\n"), std::string::npos)
      << log;

  const json stats = stop_store();
  for (const auto& object : stats["objects"]) {
    EXPECT_EQ(object["requests"], object["sizeBytes"] == 0 ? 0 : 1) << object.dump();
  }
}

// The store sees the groups one after the other: a group's objects are
// authorised only once the store has answered the report of the group
// before, even for objects so small that their flushes are gathered over
// many groups; the job's answer carries the store's answer to the last
// report.
TEST_F(DriverEndToEnd, EachGroupIsAuthorisedOnlyAfterTheGroupBeforeWasReported) {
  std::mt19937_64 rng(40);
  for (int i = 0; i < 40; ++i) {
    write_file(tmp / "small" / ("f" + std::to_string(100 + i) + ".bin"), random_bytes(rng, 10 * 1024));
  }
  start_store_with({"--seed", "12", (tmp / "small").string()});
  DriverProcess driver = start_driver();
  const json answer = call(driver, "downloader_start_download", {{"destination", (games / "small").string()}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "COMPLETED");
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);

  const json stats = stop_store();
  std::vector<json> exchanges;  // the authorizations and reports, as they arrived
  for (const auto& request : stats["requests"]) {
    if (request["endpoint"] == "authorize" || request["endpoint"] == "verify") exchanges.push_back(request);
  }
  std::sort(exchanges.begin(), exchanges.end(),
            [](const json& a, const json& b) { return a["arrived"] < b["arrived"]; });
  ASSERT_EQ(exchanges.size(), 20u);
  std::set<std::string> reported;
  for (std::size_t i = 0; i < exchanges.size(); i += 2) {
    SCOPED_TRACE("group " + std::to_string(i / 2));
    const json& authorize = exchanges[i];
    const json& verify = exchanges[i + 1];
    ASSERT_EQ(authorize["endpoint"], "authorize");
    ASSERT_EQ(verify["endpoint"], "verify");
    if (i > 0) {
      EXPECT_GT(authorize["arrived"], exchanges[i - 1]["answered"]);
    }
    // The report names the objects that were authorised for the group.
    std::vector<std::string> ids = json::parse(authorize["body"].get<std::string>())["storageObjectIds"];
    std::vector<std::string> verified;
    const json report = json::parse(verify["body"].get<std::string>());
    for (const auto& object : report["objects"]) {
      verified.push_back(object["storageObjectId"]);
      reported.insert(object["storageObjectId"].get<std::string>());
    }
    EXPECT_EQ(verified, ids);
    EXPECT_EQ(ids.size(), 4u);
  }
  EXPECT_EQ(reported.size(), 40u);
  ASSERT_EQ(stats["sessions"].size(), 1u);
  EXPECT_EQ(answer["ok"]["verifiedObjects"], stats["sessions"][0]["verifiedObjects"]);
  EXPECT_EQ(answer["ok"]["verifiedBytes"], 40u * 10 * 1024);
}

TEST_F(DriverEndToEnd, KilledInMidDownloadResumesWithoutFetchingVerifiedObjectsAgain) {
  const std::uint64_t stall_after = download_engine::kTransferBufferSize + download_engine::kTransferBufferSize / 2;
  start_store({"--stall", kBigPath + ":" + std::to_string(stall_after)});
  const std::string dest = (games / "game").string();

  std::string session;
  std::uint64_t partial = 0;
  {
    DriverProcess first = start_driver();
    ASSERT_TRUE(first.send("start", "downloader_start_download", {{"destination", dest}}));
    // The store holds the big object after part of it; its part file shows
    // what reached the disk.
    const auto notice = store->next_notice(deadline_in(kPatience));
    ASSERT_TRUE(notice.has_value() && notice->contains("stalled"));
    ASSERT_EQ(staging_roots().size(), 1u);
    session = staging_roots().front().filename().string().substr(std::string(".kestrune-staging-").size());
    ASSERT_TRUE(wait_for_partial_big_object());
    ASSERT_TRUE(first.process().signal(SIGKILL));
    EXPECT_EQ(first.process().wait(deadline_in(kPatience)), 128 + SIGKILL);
    partial = fs::file_size(staging_roots().front() / "payload" / "z" / "big.bin.part");
    EXPECT_LT(partial, 3 * download_engine::kTransferBufferSize);
  }

  DriverProcess second = start_driver();
  const json state = call(second, "downloader_installation_state")["ok"];
  EXPECT_EQ(state["status"], "TRANSFERRING");
  // Not yet an installation to rebind, whatever the folder given.
  EXPECT_EQ(call(second, "downloader_rebind_installation", {{"destination", ""}})["error"],
            "INSTALLATION_REBIND_NOT_ALLOWED");
  const json preflight = call(second, "downloader_preflight_installation", {{"destination", dest}})["ok"];
  EXPECT_EQ(preflight["state"], "RESUME");
  EXPECT_GT(preflight["reusableBytes"].get<std::uint64_t>(), partial);
  const auto [answer, lines] = call_with_events(second, "downloader_start_download", {{"destination", dest}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "COMPLETED");
  EXPECT_EQ(answer["ok"]["sessionId"], session);
  expect_installed(dest);
  EXPECT_TRUE(staging_roots().empty());
  EXPECT_EQ(call(second, "downloader_installation_state")["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(second.finish(deadline_in(kPatience)), 0);

  const json stats = stop_store();
  // What the store had verified before the kill: the verification reports
  // ahead of the second run's first resolution (its preflight's).
  std::set<std::string> verified_before;
  int resolutions = 0;
  for (const auto& request : stats["requests"]) {
    if (request["endpoint"] == "resolve" && ++resolutions == 2) break;
    if (request["endpoint"] != "verify") continue;
    const json body = json::parse(request["body"].get<std::string>());
    for (const auto& object : body["objects"]) {
      verified_before.insert(object["storageObjectId"].get<std::string>());
    }
  }
  EXPECT_EQ(verified_before.size(), kTestObjects - 1) << "every group before the big object's";

  std::uint64_t verified_bytes_before = 0;
  for (const auto& object : stats["objects"]) {
    const std::string id = object["storageObjectId"];
    if (object["path"] == kBigPath) {
      EXPECT_FALSE(verified_before.contains(id));
      const std::vector<std::string> ranges{"", "bytes=" + std::to_string(partial) + "-"};
      EXPECT_EQ(object["ranges"].get<std::vector<std::string>>(), ranges);
    } else {
      EXPECT_TRUE(verified_before.contains(id)) << object.dump();
      EXPECT_EQ(object["requests"], object["sizeBytes"] == 0 ? 0 : 1) << object.dump();
      verified_bytes_before += object["sizeBytes"].get<std::uint64_t>();
    }
  }
  // The resumed job starts counting from what it already has.
  const auto events = events_of(lines);
  const auto authorize = std::find_if(events.begin(), events.end(),
                                      [](const json& e) { return e["step"] == "authorize"; });
  ASSERT_NE(authorize, events.end());
  EXPECT_EQ((*authorize)["receivedBytes"].get<std::uint64_t>(), verified_bytes_before + partial);
}

// What the demo does when it is interrupted with Ctrl-C and run again: both
// processes stop (the store keeps its sessions in a file) and start afresh;
// the store's ids follow from its seed, so the driver finds its staging root
// and then its committed installation.
TEST_F(DriverEndToEnd, StoreAndDriverStartedAgainResumeAndThenFindTheInstallation) {
  const std::string state_file = (tmp / "sessions.json").string();
  const std::uint64_t stall_after = download_engine::kTransferBufferSize + download_engine::kTransferBufferSize / 2;
  start_store({"--state-file", state_file, "--stall", kBigPath + ":" + std::to_string(stall_after)});
  const std::string dest = (games / "game").string();
  {
    DriverProcess first = start_driver();
    ASSERT_TRUE(first.send(1, "downloader_start_download", {{"destination", dest}}));
    ASSERT_TRUE(store->next_notice(deadline_in(kPatience)).has_value());
    ASSERT_TRUE(wait_for_partial_big_object());
    ASSERT_TRUE(first.process().signal(SIGINT));
    EXPECT_EQ(first.process().wait(deadline_in(kPatience)), 128 + SIGINT);
  }
  const json first_stats = stop_store();
  ASSERT_EQ(first_stats["sessions"].size(), 1u);
  EXPECT_EQ(first_stats["sessions"][0]["verifiedObjects"], kTestObjects - 1);

  start_store({"--state-file", state_file});
  {
    DriverProcess second = start_driver();
    EXPECT_EQ(call(second, "downloader_preflight_installation", {{"destination", dest}})["ok"]["state"], "RESUME");
    const json done = call(second, "downloader_start_download", {{"destination", dest}});
    EXPECT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(second.finish(deadline_in(kPatience)), 0);
  }
  expect_installed(dest);
  EXPECT_TRUE(staging_roots().empty());
  // Only the object that was cut off was fetched again, from where it stopped.
  const json second_stats = stop_store();
  for (const auto& object : second_stats["objects"]) {
    if (object["path"] == kBigPath) {
      ASSERT_EQ(object["ranges"].size(), 1u);
      EXPECT_TRUE(object["ranges"][0].get<std::string>().starts_with("bytes=")) << object.dump();
    } else {
      EXPECT_EQ(object["requests"], 0) << object.dump();
    }
  }

  start_store({"--state-file", state_file});
  DriverProcess third = start_driver();
  const auto [again, lines] = call_with_events(third, "downloader_start_download", {{"destination", dest}});
  EXPECT_EQ(again["ok"]["status"], "COMPLETED") << again.dump();
  const std::vector<Step> recovery{{"preparing", "resolve"}, {"preparing", "plan"}};
  EXPECT_EQ(steps_of(lines), recovery);
  EXPECT_EQ(third.finish(deadline_in(kPatience)), 0);
  stop_store();
}

TEST_F(DriverEndToEnd, RefusedCompletionStaysInstalledLocalUntilConfirmed) {
  // The store answers the first two completions with 503.
  start_store({"--complete-status", "503", "--complete-failures", "2"});
  const std::string dest = (games / "game").string();
  std::string session;
  {
    DriverProcess driver = start_driver();
    const json first = call(driver, "downloader_start_download", {{"destination", dest}});
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["status"], "INSTALLED_LOCAL");
    session = first["ok"]["sessionId"];
    expect_installed(dest);
    EXPECT_EQ(call(driver, "downloader_installation_state")["ok"]["status"], "INSTALLED_LOCAL");
    EXPECT_EQ(staging_roots().size(), 1u);

    // Called again, the committed installation takes the recovery road: no
    // staging, no transfer, only the resolve and plan events, and the
    // resolution's counters.
    const auto [again, lines] = call_with_events(driver, "downloader_start_download", {{"destination", dest}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["status"], "INSTALLED_LOCAL");
    EXPECT_EQ(again["ok"]["verifiedObjects"], kTestObjects);
    const std::vector<Step> recovery{{"preparing", "resolve"}, {"preparing", "plan"}};
    EXPECT_EQ(steps_of(lines), recovery);
    EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  }

  // A later driver confirms it; the staging root goes.
  DriverProcess later = start_driver();
  const json confirmed = call(later, "downloader_confirm_installation");
  ASSERT_TRUE(confirmed.contains("ok")) << confirmed.dump();
  EXPECT_EQ(confirmed["ok"]["status"], "CONFIRMED");
  EXPECT_EQ(confirmed["ok"]["sessionId"], session);
  EXPECT_EQ(confirmed["ok"]["destination"], dest);
  EXPECT_TRUE(staging_roots().empty());
  EXPECT_EQ(call(later, "downloader_installation_state")["ok"]["status"], "CONFIRMED");

  // Once more: the recovery road, now confirmed by the store.
  const json last = call(later, "downloader_start_download", {{"destination", dest}});
  EXPECT_EQ(last["ok"]["status"], "COMPLETED");
  EXPECT_EQ(later.finish(deadline_in(kPatience)), 0);
  expect_installed(dest);

  const json stats = stop_store();
  int completions = 0;
  for (const auto& request : stats["requests"]) completions += request["endpoint"] == "complete" ? 1 : 0;
  EXPECT_EQ(completions, 4);
  for (const auto& object : stats["objects"]) EXPECT_LE(object["requests"].get<int>(), 1) << object.dump();
}

TEST_F(DriverEndToEnd, BadDestinationsAndCommandNamesAreRefused) {
  start_store();
  write_file(games / "a-file", "not a folder");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", games / "link");
  DriverProcess driver = start_driver();

  struct Case {
    std::string destination;
    std::string preflight;
    std::string start;  // empty: not started (the job would follow the link)
  };
  const std::vector<Case> cases{
      {"relative/game", "INSTALLATION_ROOT_INVALID", "INSTALLATION_ROOT_INVALID"},
      {"", "INSTALLATION_ROOT_INVALID", "INSTALLATION_ROOT_INVALID"},
      {(games / "a-file").string(), "INSTALLATION_ROOT_INVALID", "INSTALLATION_ROOT_INVALID"},
      {(games / "link" / "game").string(), "INSTALLATION_ROOT_INVALID", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(driver, "downloader_preflight_installation", {{"destination", c.destination}})["error"],
              c.preflight)
        << c.destination;
    if (!c.start.empty()) {
      EXPECT_EQ(call(driver, "downloader_start_download", {{"destination", c.destination}})["error"], c.start)
          << c.destination;
    }
  }
  EXPECT_TRUE(staging_roots().empty());
  EXPECT_EQ(read_file(games / "a-file"), "not a folder");
  EXPECT_TRUE(call(driver, "downloader_installation_state")["ok"].is_null());

  for (const std::string name : {"downloader_Start_download", "DOWNLOADER_INSTALLATION_STATE",
                                 "downloader_start_download ", "downloader_", "downloader_rebind_installations"}) {
    EXPECT_EQ(call(driver, name, {{"destination", "/x"}})["error"], "Command " + name + " not found");
  }
  EXPECT_EQ(call(driver, "downloader_start_download", json::object())["error"],
            "invalid args `destination` for command `downloader_start_download`: command "
            "downloader_start_download missing required key destination");
  EXPECT_EQ(driver.finish(deadline_in(kPatience)), 0);
  stop_store();
}

// Two drivers started on one destination, with one data directory or one
// each: the second waits for the first (which holds the destination in
// mid-download), then finds the installation committed. Both answer
// COMPLETED, the installation is the release byte for byte, nothing else is
// left beside it, and no object is fetched twice.
class TwoDrivers : public DriverEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoDrivers, OnOneDestinationTheSecondWaitsAndBothEndWithTheSameInstallation) {
  const bool shared_data = GetParam();
  const std::uint64_t stall_after = download_engine::kTransferBufferSize + download_engine::kTransferBufferSize / 2;
  start_store({"--stall", kBigPath + ":" + std::to_string(stall_after)});
  const std::string dest = (games / "game").string();
  const fs::path second_log = tmp / "second-driver.log";

  DriverProcess first = start_driver();
  ASSERT_TRUE(first.send("first", "downloader_start_download", {{"destination", dest}}));
  ASSERT_TRUE(store->next_notice(deadline_in(kPatience)).has_value());  // the first is in mid-download

  DriverProcess second = start_driver(shared_data ? tmp / "data" : tmp / "other-data", second_log);
  ASSERT_TRUE(second.send("second", "downloader_start_download", {{"destination", dest}}));
  ASSERT_TRUE(wait_for_text(second_log, "downloader: waiting for another process to finish with "))
      << read_file(second_log);
  control_store("release-stalls");  // the first goes on from where it stopped

  for (auto* driver : {&first, &second}) {
    const auto answer = driver->answer(driver == &first ? "first" : "second", deadline_in(kPatience));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["ok"]["status"], "COMPLETED") << answer->dump();
    EXPECT_EQ(call(*driver, "downloader_installation_state")["ok"]["status"], "CONFIRMED");
    EXPECT_EQ(driver->finish(deadline_in(kPatience)), 0);
  }
  expect_installed(dest);
  std::set<std::string> beside;  // the installation log is written there too
  for (const auto& entry : fs::directory_iterator(games)) beside.insert(entry.path().filename().string());
  beside.erase("kestrune-install.log");
  EXPECT_EQ(beside, std::set<std::string>{"game"});
  std::set<std::string> metadata;
  for (const auto& entry : fs::directory_iterator(fs::path(dest) / ".kestrune")) {
    metadata.insert(entry.path().filename().string());
  }
  EXPECT_EQ(metadata, std::set<std::string>{"installed-manifest.json"});

  const json stats = stop_store();
  for (const auto& object : stats["objects"]) {
    if (object["path"] == kBigPath) {
      EXPECT_EQ(object["ranges"].size(), 2u) << object.dump();  // cut off once, then resumed
    } else {
      EXPECT_EQ(object["requests"], object["sizeBytes"] == 0 ? 0 : 1) << object.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DriverEndToEnd, TwoDrivers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "SharedDataDirectory" : "OwnDataDirectories";
                         });

// Makes a state database whose schema version this program does not know.
void write_future_state_database(const fs::path& base) {
  const fs::path dir = base / "Kestrune" / "Downloader";
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "state.sqlite").string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 3;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(DriverStartup, FailuresExitWith101AndTheSetupLine) {
  testing::TempDir tmp;
  write_file(tmp / "a-file", "x");
  write_future_state_database(tmp / "future");
  const testing::ManifestSigner signer;
  const std::string key_pem = signer.public_key_pem();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string code;
  };
  const std::string base = (tmp / "base").string();
  const std::vector<Case> cases{
      {"no data directory base", {}, "DOWNLOADER_LOCAL_DATA_UNAVAILABLE"},
      {"relative base", {{"LOCALAPPDATA", "relative/base"}}, "DOWNLOADER_LOCAL_DATA_UNAVAILABLE"},
      {"base is a file", {{"LOCALAPPDATA", (tmp / "a-file").string()}}, "DOWNLOADER_STATE_UNAVAILABLE"},
      {"unknown schema version",
       {{"LOCALAPPDATA", (tmp / "future").string()}, {"KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", "not a key"}},
       "DOWNLOADER_STATE_INVALID"},
      {"plain http API",
       {{"LOCALAPPDATA", base}, {"KESTRUNE_API_BASE_URL", "http://api.kestrune.test/api/v1"}},
       "DOWNLOAD_API_UNAVAILABLE"},
      {"bad public key",
       {{"LOCALAPPDATA", base}, {"KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", "not a key"}},
       "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID"},
      {"blank key falls through to a bad one",
       {{"LOCALAPPDATA", base},
        {"KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", " \t"},
        {"RELEASE_MANIFEST_PUBLIC_KEY", "bad"}},
       "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = testing::sanitizer_environment();
    env.insert(c.env.begin(), c.env.end());
    const fs::path err = tmp / "stderr.txt";
    fs::remove(err);
    testing::ChildProcess::Options options;
    options.argv = {std::string(KESTRUNE_BINARY_DIR) + "/kestrune-cmd"};
    options.environment = env;
    options.stderr_path = err.string();
    auto child = testing::ChildProcess::start(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    child->write_line(R"({"id":1,"command":"downloader_installation_state"})");
    child->close_input();
    EXPECT_FALSE(child->read_line(deadline_in(kPatience)).has_value()) << "nothing is answered";
    EXPECT_EQ(child->wait(deadline_in(kPatience)), 101);
    EXPECT_EQ(read_file(err), "Failed to setup app: error encountered during setup hook: " + c.code + "\n");
  }
  // A key that parses, with a usable store: the driver starts and answers.
  testing::ChildProcess::Options options;
  options.argv = {std::string(KESTRUNE_BINARY_DIR) + "/kestrune-cmd"};
  options.environment = testing::sanitizer_environment();
  (*options.environment)["LOCALAPPDATA"] = base;
  (*options.environment)["KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY"] = key_pem;
  options.stderr_path = (tmp / "stderr.txt").string();
  auto child = testing::ChildProcess::start(options);
  ASSERT_TRUE(child.has_value());
  child->write_line(R"({"id":1,"command":"downloader_installation_state"})");
  child->close_input();
  EXPECT_EQ(child->read_line(deadline_in(kPatience)), std::optional<std::string>(R"({"id":1,"ok":null})"));
  EXPECT_EQ(child->wait(deadline_in(kPatience)), 0);
  // The database of an unknown version was left as it was.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "future" / "Kestrune" / "Downloader" / "state.sqlite").string().c_str(), &db),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 3);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// The number of the system call the process's main thread is in, or none
// while it runs (or when the kernel does not tell).
std::optional<long> system_call_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return std::nullopt;
  return number;
}

// Whether the process has `file` open and its main thread sleeps: opening
// the local state, it waits for a lock another connection holds (SQLite's
// busy handler sleeps between its tries).
bool waits_for_lock_on(pid_t pid, const fs::path& file) {
  const auto call = system_call_of(pid);
  if (call != SYS_clock_nanosleep && call != SYS_nanosleep) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  }
  return false;
}

// Two drivers start on a new data directory while another connection holds
// its new state file's write lock: both read the schema version 0, both wait
// for the lock to make the schema, and both start and answer once it is
// free, the second using the schema the first made.
TEST(DriverStartup, TwoOnANewDataDirectoryBothStartWhileItsFileIsLocked) {
  if (!system_call_of(getpid())) GTEST_SKIP() << "the kernel does not tell a process's system call";
  testing::TempDir tmp;
  const fs::path directory = tmp / "base" / "Kestrune" / "Downloader";
  const fs::path file = directory / "state.sqlite";
  fs::create_directories(directory);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const testing::ManifestSigner signer;
  std::vector<testing::ChildProcess> drivers;
  for (int i = 0; i < 2; ++i) {
    testing::ChildProcess::Options options;
    options.argv = {std::string(KESTRUNE_BINARY_DIR) + "/kestrune-cmd"};
    options.environment = testing::sanitizer_environment();
    (*options.environment)["LOCALAPPDATA"] = (tmp / "base").string();
    (*options.environment)["KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY"] = signer.public_key_pem();
    options.stderr_path = (tmp / ("driver-" + std::to_string(i) + ".log")).string();
    auto child = testing::ChildProcess::start(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    drivers.push_back(std::move(*child));
  }
  const auto until = deadline_in(kPatience);
  for (auto& driver : drivers) {
    while (!waits_for_lock_on(driver.pid(), file)) {
      ASSERT_TRUE(driver.running()) << "the driver ended before it waited";
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the driver never waited for the lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  for (std::size_t i = 0; i < drivers.size(); ++i) {
    SCOPED_TRACE(i);
    drivers[i].write_line(R"({"id":1,"command":"downloader_installation_state"})");
    drivers[i].close_input();
    EXPECT_EQ(drivers[i].read_line(deadline_in(kPatience)), std::optional<std::string>(R"({"id":1,"ok":null})"));
    EXPECT_EQ(drivers[i].wait(deadline_in(kPatience)), 0);
    EXPECT_EQ(read_file(tmp / ("driver-" + std::to_string(i) + ".log")), "");
  }
}

}  // namespace
}  // namespace kestrune
