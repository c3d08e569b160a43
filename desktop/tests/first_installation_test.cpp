// The command bodies in this process, on a runtime from the real setup hook
// that reaches an in-process fake store and object server over TLS, with a
// volume probe of the test's own: the room and file system of the
// destination's volume, which a test cannot change on the real disk.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/text.h"
#include "lib/command_table.h"
#include "lib/first_installation_job.h"
#include "lib/headless_host.h"
#include "lib/request_message.h"
#include "lib/resolve_preflight_commands.h"
#include "lib/saved_installation_commands.h"
#include "lib/startup.h"
#include "support/fake_store.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/object_server.h"
#include "support/scripted_input.h"
#include "support/scripted_volumes.h"
#include "support/sqlite_faults.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Installation {
  testing::TempDir tmp;
  testing::ObjectServer objects{testing::shared_test_ca()};
  testing::FakeStore store{testing::shared_test_ca(), store_options()};
  const testing::Release& release;
  testing::ScriptedVolumes volumes;
  // Diagnostic lines kept, the volume scripted, no per-user log copy.
  std::shared_ptr<testing::TestEnv> env = std::make_shared<testing::TestEnv>();
  std::shared_ptr<lib::DownloaderRuntime> runtime;
  const std::string destination = (tmp / "games" / "game").string();

  testing::FakeStoreOptions store_options() {
    testing::FakeStoreOptions options;
    options.object_host = &objects;
    return options;
  }

  Installation() : release(store.publish_files(testing::generate_release_files(12, 120'000, 5, 0.25))) {
    fs::create_directories(tmp / "games");
    auto variables = std::make_shared<platform::MapEnvironment>();
    variables->set("LOCALAPPDATA", (tmp / "data").string());
    variables->set("KESTRUNE_API_BASE_URL", store.base_url());
    variables->set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", store.manifest_public_key_pem());
    variables->set("KESTRUNE_ACCESS_TOKEN", std::string(testing::FakeStore::kDefaultToken));
    env->use_volumes(volumes);
    lib::StartupOptions options;
    options.env = env;
    options.transport.extra_roots_pem = testing::shared_test_ca().certificate_pem();
    testing::FakeStore::map_host(options.transport, testing::FakeStore::kApiHost, store.port());
    for (const auto& mapping : objects.connect_to()) options.transport.connect_to.push_back(mapping);
    auto built = lib::setup_runtime_state(variables, options);
    if (!built) throw std::runtime_error("setup failed: " + built.error());
    runtime = std::move(*built);
  }

  bool logged(const std::string& line) {
    const auto lines = env->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::optional<local_state::DownloadInstallationState> record() {
    return *lib::load_download_state(*runtime->state);
  }
};

// Events and answers of the real command table on the runtime, for lines of
// requests run together.
std::vector<json> run_lines(Installation& f, std::istream& in) {
  std::ostringstream out;
  std::ostringstream err;
  {
    lib::HeadlessHost host(in, out, err);
    lib::CommandTable table(host, lib::downloader_commands());
    host.run_event_loop(
        [&]() -> std::expected<void, std::string> {
          table.set_runtime(f.runtime);
          return {};
        },
        [&](host::Call call) { return table.invoke_handler(call); });
  }
  std::vector<json> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

std::vector<json> run_lines(Installation& f, const std::string& input) {
  std::istringstream in(input);
  return run_lines(f, in);
}

std::string preflight(Installation& f, const std::string& destination) {
  auto report = lib::preflight_installation_task(destination, *f.runtime);
  return report ? json::parse(*report)["state"].get<std::string>()
                : std::string(lib::job_error_code(report.error()));
}

std::string preflight(Installation& f) { return preflight(f, f.destination); }

// The job's answer: its status text, or its error code.
std::string start(Installation& f, const std::string& destination) {
  auto done = lib::run_download_transfer(destination, *f.runtime, [](download_engine::TransferProgress) {});
  return done ? std::string(kestrune::json::enum_text(done->status))
              : std::string(lib::job_error_code(done.error()));
}

// Every path below `root` (links not followed), sorted.
std::vector<std::string> paths_below(const fs::path& root) {
  std::vector<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    paths.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Whether `destination` holds every file of the release with its bytes.
void expect_release_in(const Installation& f, const fs::path& destination) {
  for (const auto& file : f.release.files) {
    EXPECT_EQ(testing::read_file((destination / file.path).string()), f.release.object(file.storageObjectId)->bytes)
        << file.path;
  }
}

// The saved record's table out of the way and back: every store call fails
// meanwhile, as with a damaged database.
void park_state_table(Installation& f, bool parked) {
  const std::string path = (f.tmp / "data" / "Kestrune" / "Downloader" / "state.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql = parked ? "ALTER TABLE download_installation_state RENAME TO parked"
                           : "ALTER TABLE parked RENAME TO download_installation_state";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(FirstInstallation, PreflightChecksTheRoomAndFileSystemOfTheVolume) {
  Installation f;
  // Every file, shared paths copied; on a volume that clones files, where
  // those copies share their blocks, every distinct object.
  const std::uint64_t distinct = f.release.total_bytes();
  std::uint64_t every_file = 0;
  for (const auto& file : f.release.files) every_file += file.sizeBytes;
  ASSERT_LT(distinct, every_file);
  const std::uint64_t margin = 268'435'456;  // the floor of the safety margin
  struct Case {
    testing::ScriptedVolumes::Answer volume;
    std::string expected;
  };
  const std::vector<Case> cases{
      {testing::volume_named("NTFS", margin + every_file), "FRESH"},
      {testing::volume_named("ntfs", margin + every_file), "FRESH"},
      {testing::volume_named("EXFAT", margin + every_file), "FRESH"},
      {testing::volume_named("EXFAT", margin + every_file - 1), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("NTFS", margin + every_file - 1), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::cloning(testing::volume_named("NTFS", margin + distinct)), "FRESH"},
      {testing::cloning(testing::volume_named("NTFS", margin + distinct - 1)),
       "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("NTFS", 0), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("VFAT", 1ULL << 40), "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {testing::volume_named("", 1ULL << 40), "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {std::unexpected(platform::VolumeProbeFailure{"no volume"}), "INSTALLATION_FILESYSTEM_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    f.volumes.answer(c.volume);
    EXPECT_EQ(preflight(f), c.expected)
        << (c.volume ? c.volume->filesystem + " " + std::to_string(c.volume->availableBytes) : "error");
  }
  // The report carries what the probe found, the file system upper-cased.
  f.volumes.answer(testing::volume_named("exfat", 5'000'000'000));
  const json report = json::parse(*lib::preflight_installation_task(f.destination, *f.runtime));
  EXPECT_EQ(report["availableBytes"], 5'000'000'000u);
  EXPECT_EQ(report["filesystem"], "EXFAT");
  EXPECT_EQ(report["safetyMarginBytes"], margin);
  // Nothing was written.
  EXPECT_FALSE(fs::exists(f.tmp / "games" / "game"));
  EXPECT_FALSE(f.record().has_value());
}

TEST(FirstInstallation, AVolumeRefusedAtTheCommitLeavesEverythingForTheNextCall) {
  Installation f;
  std::vector<download_engine::TransferProgress> events;
  std::mutex events_mutex;
  // The volume changes under the job once everything is downloaded: the
  // start found it usable, the commit does not.
  std::optional<testing::ScriptedVolumes::Answer> at_commit;
  const download_engine::ProgressSink sink = [&](download_engine::TransferProgress p) {
    std::lock_guard lock(events_mutex);
    if (p.step == download_engine::TransferStep::Verify && at_commit) f.volumes.answer(*at_commit);
    events.push_back(std::move(p));
  };

  at_commit = testing::volume_named("VFAT", 1ULL << 40);
  auto refused = lib::run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(lib::job_error_code(refused.error()), "INSTALLATION_FILESYSTEM_UNSUPPORTED");
  EXPECT_TRUE(f.logged("[KESTRUNE_DEBUG] prepare_installation_commit failed: FilesystemUnsupported"));
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::TRANSFERRING);
  EXPECT_EQ(events.back().stage, download_engine::TransferStage::Finalizing);

  f.volumes.answer(testing::volume_named("NTFS", 1ULL << 40));
  at_commit = std::unexpected(platform::VolumeProbeFailure{"no volume"});
  auto unprobed = lib::run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_FALSE(unprobed.has_value());
  EXPECT_EQ(lib::job_error_code(unprobed.error()), "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_TRUE(f.logged("[KESTRUNE_DEBUG] SystemVolumeProbe failed: FilesystemUnavailable"));

  // With a usable volume the next call finishes from what is on disk.
  const int fetched = f.objects.total_requests();
  f.volumes.answer(testing::volume_named("NTFS", 1ULL << 40));
  at_commit.reset();
  auto done = lib::run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_TRUE(done.has_value()) << lib::job_error_code(done.error());
  EXPECT_EQ(done->status, download_api::DownloadStatus::Completed);
  EXPECT_EQ(f.objects.total_requests(), fetched);
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::CONFIRMED);
  for (const auto& file : f.release.files) {
    EXPECT_EQ(fs::file_size(fs::path(f.destination) / file.path), file.sizeBytes) << file.path;
  }
}

TEST(FirstInstallation, ADestinationCannotForgeADiagnosticLine) {
  Installation f;
  const std::string parent = (f.tmp / "games").string();
  const std::string destination = parent + "/evil\"\ndownloader: forged";
  auto done = lib::run_download_transfer(destination, *f.runtime, [](download_engine::TransferProgress) {});
  ASSERT_TRUE(done.has_value()) << lib::job_error_code(done.error());
  EXPECT_EQ(done->status, download_api::DownloadStatus::Completed);
  const std::string staging = parent + "/.kestrune-staging-" + done->sessionId.str();
  EXPECT_TRUE(
      f.logged("downloader: planned staging=" + text::quote_for_diagnostic(staging) + " dest_exists=false"));
  for (const auto& line : f.env->lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("downloader: forged")) << line;
  }
}

TEST(FirstInstallation, TwoStartsAtOnceRunOneAfterTheOther) {
  Installation f;
  const std::string args = json({{"destination", f.destination}}).dump();
  const auto lines = run_lines(f, R"({"id":1,"command":"downloader_start_download","args":)" + args + "}\n" +
                                      R"({"id":2,"command":"downloader_start_download","args":)" + args + "}\n");
  std::vector<std::string> steps;
  std::vector<json> answers;
  for (const auto& line : lines) {
    if (line.contains("event")) {
      const std::string step = line["payload"]["step"];
      if (steps.empty() || step != "download" || steps.back() != "download") steps.push_back(step);
    } else {
      answers.push_back(line);
    }
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_EQ(answer["ok"]["status"], "COMPLETED") << answer.dump();
  // One whole job, then the other, which finds the installation committed
  // and takes the recovery road: the two never interleave.
  const std::vector<std::string> expected{"resolve",  "plan",   "initialize", "persist", "authorize",
                                          "download", "verify", "finalize",   "resolve", "plan"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::CONFIRMED);
}

// Request lines that would overflow the stack or hold a gigabyte are
// answered with an error while an installation runs, and it completes.
TEST(FirstInstallation, HostileRequestLinesAreAnsweredWhileAnInstallationRuns) {
  Installation f;
  // The first object's first answer is held until the hostile lines are in.
  f.objects.add_fault(f.release.objects.front().storageObjectId, {testing::FaultKind::HoldHead, 1, 0, 0});
  const std::string deep_id = R"({"id":)" + std::string(65'000, '[') + std::string(65'000, ']') +
                              R"(,"command":"x"})";
  std::string deep_args = R"({"id":3,"command":"downloader_installation_state","args":)";
  for (int i = 0; i < 100'000; ++i) deep_args += R"({"a":)";
  deep_args += "1" + std::string(100'000, '}') + "}";

  testing::ScriptedInput script;
  script
      .text(R"({"id":1,"command":"downloader_start_download","args":)" +
            json({{"destination", f.destination}}).dump() + "}\n")
      .gate([&] { EXPECT_TRUE(f.objects.wait_for_stall()); })
      .text(deep_id + "\n")
      .text(deep_args + "\n")
      .text(R"({"id":4,"command":"downloader_installation_state","args":{"destination":")")
      .repeated('x', 100u << 20)  // an argument of 100 MiB
      .text("\"}}\n")
      .text(R"({"id":5,"command":"downloader_installation_state"})"
            "\n")
      .gate([&] { f.objects.release_stalls(); });
  std::istream in(&script);
  const auto lines = run_lines(f, in);

  std::vector<json> answers;
  for (const auto& line : lines) {
    if (line.contains("id")) answers.push_back(line);
  }
  ASSERT_EQ(answers.size(), 5u);
  // Each hostile line was answered while the installation was held, so
  // before it, and with no id, as none could be read.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i]["id"], nullptr);
    EXPECT_TRUE(answers[i]["error"].get<std::string>().starts_with(host::kRequestUnreadable)) << answers[i];
  }
  EXPECT_EQ(answers[2], (json{{"id", nullptr}, {"error", host::kRequestTooLong}}));
  // Serving went on, and the installation completed.
  std::map<int, json> by_id;
  for (std::size_t i = 3; i < answers.size(); ++i) by_id[answers[i]["id"].get<int>()] = answers[i];
  EXPECT_TRUE(by_id[5].contains("ok")) << by_id[5];
  EXPECT_EQ(by_id[1]["ok"]["status"], "COMPLETED") << by_id[1];
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::CONFIRMED);
}

// The start checks the destination as the preflight does, before it writes
// anything: what the preflight refuses, the start refuses with the same
// code, and the folder, the record and the object store stay untouched.
TEST(FirstInstallation, StartRefusesWhatPreflightRefuses) {
  using Arrange = std::function<std::string(Installation&)>;  // gives the destination
  const auto in_games = [](std::string name) {
    return [name](Installation& f) { return (f.tmp / "games" / name).string(); };
  };
  const auto deep_path = [](std::size_t bytes) {
    return [bytes](Installation& f) {
      std::string path = (f.tmp / "games").string();
      while (path.size() + 101 <= bytes) path += "/" + std::string(100, 'd');
      return path + "/" + std::string(bytes - path.size() - 1, 'e');
    };
  };
  const auto on_volume = [](testing::ScriptedVolumes::Answer volume) {
    return [volume](Installation& f) {
      f.volumes.answer(volume);
      return f.destination;
    };
  };
  const struct {
    std::string name;
    Arrange arrange;
    std::string code;
  } cases[] = {
      {"a link as the destination's folder",
       [](Installation& f) {
         fs::create_directory_symlink(f.tmp / "games", f.tmp / "linked");
         return (f.tmp / "linked" / "game").string();
       },
       "INSTALLATION_ROOT_INVALID"},
      {"a folder name of 256 bytes", in_games(std::string(256, 'n')), "INSTALLATION_ROOT_INVALID"},
      {"a folder name of 300 bytes", in_games(std::string(300, 'n')), "INSTALLATION_ROOT_INVALID"},
      {"a path of 5,000 bytes", deep_path(5'000), "INSTALLATION_ROOT_INVALID"},
      // The destination fits, but not the release's files below it.
      {"a path of 4,050 bytes", deep_path(4'050), "INSTALLATION_ROOT_INVALID"},
      {"not enough room", on_volume(testing::volume_named("NTFS", 268'435'456)),
       "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {"an unsupported file system", on_volume(testing::volume_named("VFAT", 1ULL << 40)),
       "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {"a volume that cannot be probed", on_volume(std::unexpected(platform::VolumeProbeFailure{"no volume"})),
       "INSTALLATION_FILESYSTEM_UNAVAILABLE"},
      {"a destination that is a file",
       [](Installation& f) {
         testing::write_file(f.destination, "a file");
         return f.destination;
       },
       "INSTALLATION_ROOT_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation f;
    const std::string destination = c.arrange(f);
    const auto before = paths_below(f.tmp / "games");
    EXPECT_EQ(preflight(f, destination), c.code);
    EXPECT_EQ(start(f, destination), c.code);
    EXPECT_EQ(paths_below(f.tmp / "games"), before);
    EXPECT_FALSE(f.record().has_value());
    EXPECT_EQ(f.objects.total_requests(), 0);
  }
}

// A start that fails before its first object is written takes away what it
// made (the staging root of the session, a folder made on the way), so that
// the folder takes another destination at once.
TEST(FirstInstallation, AStartThatFailsEarlyLeavesTheFolderUsable) {
  testing::SqliteDirectoryFaults& sqlite_faults = testing::sqlite_directory_faults();
  const auto nothing = [](Installation&) {};
  const struct {
    std::string name;
    std::function<std::string(Installation&)> arrange;  // gives the destination
    std::function<void(Installation&)> mend;
    std::string code;
  } cases[] = {
      {"a folder name of 300 bytes",
       [](Installation& f) { return (f.tmp / "games" / std::string(300, 'n')).string(); }, nothing,
       "INSTALLATION_ROOT_INVALID"},
      {"the state store failing",
       [](Installation& f) {
         park_state_table(f, true);
         return f.destination;
       },
       [](Installation& f) { park_state_table(f, false); }, "DOWNLOADER_STATE_UNAVAILABLE"},
      {"a read-only data directory",
       [&](Installation& f) {
         sqlite_faults.make_read_only((f.tmp / "data").string());
         return f.destination;
       },
       [&](Installation&) { sqlite_faults.clear(); }, "DOWNLOADER_STATE_UNAVAILABLE"},
      {"the state store failing below folders the start made",
       [](Installation& f) {
         park_state_table(f, true);
         return (f.tmp / "games" / "new" / "deeper" / "game").string();
       },
       [](Installation& f) { park_state_table(f, false); }, "DOWNLOADER_STATE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation f;
    const std::string destination = c.arrange(f);
    const auto before = paths_below(f.tmp / "games");
    EXPECT_EQ(start(f, destination), c.code);
    c.mend(f);
    EXPECT_EQ(paths_below(f.tmp / "games"), before);

    const fs::path other = f.tmp / "games" / "other";
    EXPECT_EQ(start(f, other.string()), "COMPLETED");
    expect_release_in(f, other);
  }
}

// A payload left by an interrupted run is checked again: a staged file
// changed to other bytes of the same size, one emptied, and a further path
// of a shared object replaced are each fetched or made again, and the
// installation ends with the release's bytes.
TEST(FirstInstallation, StagedFilesChangedAfterAnInterruptionAreFetchedAgain) {
  Installation f;
  // The first call downloads and verifies everything, makes the further
  // paths of shared objects, then stops before the commit as a kill would.
  testing::FaultInjectingFileSystem disk;
  f.env->use_files(disk);
  disk.fail_on(testing::FsOp::CreateDirectory, "/payload/.kestrune", EIO);
  ASSERT_EQ(start(f, f.destination), "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  disk.clear_rules();
  const int all_objects = static_cast<int>(f.release.objects.size());
  ASSERT_EQ(f.objects.total_requests(), all_objects);

  // Paths by object, in manifest order: the first is the object's target.
  std::map<std::string, std::vector<std::string>> paths;
  for (const auto& file : f.release.files) paths[file.storageObjectId.str()].push_back(file.path);
  std::vector<std::string> single;
  std::string shared;
  for (const auto& object : f.release.objects) {
    const auto& list = paths[object.storageObjectId];
    if (list.size() == 1) single.push_back(object.storageObjectId);
    if (list.size() > 1 && shared.empty()) shared = object.storageObjectId;
  }
  ASSERT_GE(single.size(), 2u);
  ASSERT_FALSE(shared.empty());
  const fs::path payload = f.tmp / "games" / (".kestrune-staging-" + f.record()->sessionId.str()) / "payload";
  const auto staged = [&](const std::string& id, std::size_t n) { return (payload / paths[id][n]).string(); };

  std::string altered = f.release.object(single[0])->bytes;
  altered[altered.size() / 2] ^= 0x5a;
  testing::write_file(staged(single[0], 0), altered);  // in place, same size
  testing::write_file(staged(single[1], 0), "");       // emptied
  fs::remove(staged(shared, 1));                       // a further path made anew
  std::string other = f.release.object(shared)->bytes;
  other[0] ^= 0x5a;
  testing::write_file(staged(shared, 1), other);

  EXPECT_EQ(start(f, f.destination), "COMPLETED");
  expect_release_in(f, f.destination);
  // The two changed objects were fetched again; the shared one was made
  // again from its own target, which still held its bytes.
  EXPECT_EQ(f.objects.stats(single[0]).requests, 2);
  EXPECT_EQ(f.objects.stats(single[1]).requests, 2);
  EXPECT_EQ(f.objects.stats(shared).requests, 1);
  EXPECT_EQ(f.objects.total_requests(), all_objects + 2);
}

// The store hears of each group as soon as its transfers end, while the
// files of small objects are flushed later, many groups at a time. A crash
// in between, with the unflushed bytes lost as a power cut loses them,
// costs nothing that a rerun trusts: each file left is hashed again before
// it becomes a target, what was lost or spoilt is fetched again although
// the store counts it verified, and the commit moves into the destination
// only files that were flushed.
TEST(FirstInstallation, ACrashBetweenTheReportAndTheFlushLosesNothingTheRerunTrusts) {
  Installation f;
  testing::FaultInjectingFileSystem disk;
  f.env->use_files(disk);
  // From the first flush of a downloaded file on, the disk is gone.
  std::atomic<bool> crashed = false;
  disk.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    if (op == testing::FsOp::Sync && path.ends_with(".part")) crashed = true;
    return crashed ? EIO : 0;
  });
  ASSERT_EQ(start(f, f.destination), "DOWNLOAD_LOCAL_IO_FAILED");
  disk.clear_rules();
  const std::string session = f.record()->sessionId.str();
  ASSERT_EQ(f.store.session(session)->verified.size(), f.release.objects.size());

  // The power cut: of the files never flushed, one in three kept its bytes,
  // one lost them all, one kept its length but not its bytes.
  const fs::path payload = f.tmp / "games" / (".kestrune-staging-" + session) / "payload";
  std::map<std::string, std::string> first_path;
  for (const auto& file : f.release.files) first_path.try_emplace(file.storageObjectId.str(), file.path);
  std::vector<std::string> lost;
  int n = 0;
  for (const auto& [id, path] : first_path) {
    const fs::path part = payload / (path + ".part");
    ASSERT_TRUE(fs::exists(part)) << path;
    ASSERT_FALSE(fs::exists(payload / path)) << "a target before its flush: " << path;
    const int fate = n++ % 3;
    if (fate == 0) continue;
    lost.push_back(id);
    testing::write_file(part.string(), fate == 1 ? std::string() : std::string(fs::file_size(part), '\0'));
  }

  // The rerun: every file the commit moves into the destination was flushed
  // first, under its own name or one it was renamed or linked from.
  std::mutex mutex;
  std::set<std::string> flushed;
  std::vector<std::string> problems;
  const std::string installed = f.destination + "/";
  disk.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    std::lock_guard lock(mutex);
    const auto arrow = path.find(" -> ");
    const std::string from(path.substr(0, arrow));
    if (op == testing::FsOp::Sync) flushed.insert(from);
    if (arrow == std::string_view::npos) return 0;
    const std::string to(path.substr(arrow + 4));
    if (op == testing::FsOp::Rename && to.starts_with(installed) && fs::file_size(from) > 0 &&
        !flushed.contains(from)) {
      problems.push_back("moved into the installation unflushed: " + from);
    }
    if (flushed.contains(from)) flushed.insert(to);
    return 0;
  });
  EXPECT_EQ(start(f, f.destination), "COMPLETED");
  expect_release_in(f, f.destination);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  for (const auto& object : f.release.objects) {
    const bool fetched_again = std::find(lost.begin(), lost.end(), object.storageObjectId) != lost.end();
    EXPECT_EQ(f.objects.stats(object.storageObjectId).requests, fetched_again ? 2 : 1);
  }
}

TEST(FirstInstallation, ConfirmFollowsTheSavedRecord) {
  Installation f;
  EXPECT_EQ(lib::job_error_code(lib::confirm_installation_task(*f.runtime).error()), "DOWNLOADER_STATE_INVALID");

  // The store does not answer the completion: the job's result and the record
  // say INSTALLED_LOCAL, and confirm fails with the store's code until it
  // answers.
  f.store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(401), -1);
  auto job = lib::run_download_transfer(f.destination, *f.runtime, [](download_engine::TransferProgress) {});
  ASSERT_TRUE(job.has_value()) << lib::job_error_code(job.error());
  EXPECT_EQ(job->status, download_api::DownloadStatus::InstalledLocal);
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::INSTALLED_LOCAL);
  EXPECT_EQ(lib::job_error_code(lib::confirm_installation_task(*f.runtime).error()), "DOWNLOADER_AUTH_REQUIRED");
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::INSTALLED_LOCAL);

  f.store.clear_scripts();
  f.store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(409));
  EXPECT_EQ(lib::job_error_code(lib::confirm_installation_task(*f.runtime).error()),
            "DOWNLOAD_API_RESPONSE_INVALID");

  auto confirmed = lib::confirm_installation_task(*f.runtime);
  ASSERT_TRUE(confirmed.has_value()) << lib::job_error_code(confirmed.error());
  EXPECT_EQ(json::parse(*confirmed)["status"], "CONFIRMED");
  EXPECT_EQ(f.record()->status, local_state::DownloadInstallationStatus::CONFIRMED);
  EXPECT_FALSE(fs::exists(f.tmp / "games" / (".kestrune-staging-" + f.record()->sessionId.str())));

  // Confirmed already: no store call, the record as it is.
  const std::size_t calls = f.store.requests(testing::Endpoint::Complete).size();
  EXPECT_EQ(lib::confirm_installation_task(*f.runtime), confirmed);
  EXPECT_EQ(f.store.requests(testing::Endpoint::Complete).size(), calls);

  // A record still transferring cannot be confirmed, and nothing is asked.
  local_state::DownloadInstallationState transferring = *f.record();
  transferring.status = local_state::DownloadInstallationStatus::TRANSFERRING;
  ASSERT_TRUE(lib::save_download_state(*f.runtime->state, transferring));
  EXPECT_EQ(lib::job_error_code(lib::confirm_installation_task(*f.runtime).error()),
            "INSTALLATION_PAYLOAD_INCOMPLETE");
  EXPECT_EQ(f.store.requests(testing::Endpoint::Complete).size(), calls);
}

}  // namespace
}  // namespace kestrune
