// The command bodies in this process, on a runtime from the real setup hook
// that reaches an in-process fake store and object server over TLS, with a
// volume probe of the test's own: the room and file system of the
// destination's volume, which a test cannot change on the real disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "common/text.h"
#include "lib/command_table.h"
#include "lib/first_installation_job.h"
#include "lib/headless_shell.h"
#include "lib/request_message.h"
#include "lib/resolve_preflight_commands.h"
#include "lib/saved_installation_commands.h"
#include "lib/startup.h"
#include "support/fake_store.h"
#include "support/object_server.h"
#include "support/scripted_input.h"
#include "support/scripted_volumes.h"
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
  std::shared_ptr<DownloaderRuntime> runtime;
  const std::string destination = (tmp / "games" / "game").string();

  testing::FakeStoreOptions store_options() {
    testing::FakeStoreOptions options;
    options.object_host = &objects;
    return options;
  }

  Installation()
      : release(store.publish_files(testing::generate_release_files(12, 120'000, 5, 0.25))) {
    fs::create_directories(tmp / "games");
    auto variables = std::make_shared<platform::MapEnvironment>();
    variables->set("LOCALAPPDATA", (tmp / "data").string());
    variables->set("KESTRUNE_API_BASE_URL", store.base_url());
    variables->set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", store.manifest_public_key_pem());
    variables->set("KESTRUNE_ACCESS_TOKEN", std::string(testing::FakeStore::kDefaultToken));
    env->use_volumes(volumes);
    StartupOptions options;
    options.env = env;
    options.transport.extra_roots_pem = testing::shared_test_ca().certificate_pem();
    testing::FakeStore::map_host(options.transport, testing::FakeStore::kApiHost, store.port());
    for (const auto& mapping : objects.connect_to()) options.transport.connect_to.push_back(mapping);
    auto built = setup_runtime_state(variables, options);
    if (!built) throw std::runtime_error("setup failed: " + built.error());
    runtime = std::move(*built);
  }

  bool logged(const std::string& line) {
    const auto lines = env->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::optional<DownloadInstallationState> record() { return *load_download_state(*runtime->state); }
};

// Events and answers of the real command table on the runtime, for lines of
// requests run together.
std::vector<json> run_lines(Installation& f, std::istream& in) {
  std::ostringstream out;
  std::ostringstream err;
  {
    HeadlessShell shell(in, out, err);
    CommandTable table(shell, downloader_commands());
    shell.run_event_loop(
        [&]() -> std::expected<void, std::string> {
          table.set_runtime(f.runtime);
          return {};
        },
        [&](shell::Call call) { return table.invoke_handler(call); });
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

std::string preflight(Installation& f) {
  auto report = preflight_installation_task(f.destination, *f.runtime);
  return report ? json::parse(*report)["state"].get<std::string>()
                : std::string(error_code(report.error()));
}

TEST(FirstInstallation, PreflightChecksTheRoomAndFileSystemOfTheVolume) {
  Installation f;
  // Every distinct object; on EXFAT, where shared paths are copies, every file.
  const std::uint64_t required = f.release.total_bytes();
  std::uint64_t every_file = 0;
  for (const auto& file : f.release.files) every_file += file.sizeBytes;
  const std::uint64_t margin = 268'435'456;  // the floor of the safety margin
  struct Case {
    testing::ScriptedVolumes::Answer volume;
    std::string expected;
  };
  const std::vector<Case> cases{
      {testing::volume_named("NTFS", margin + required), "FRESH"},
      {testing::volume_named("ntfs", margin + required), "FRESH"},
      {testing::volume_named("EXFAT", margin + every_file), "FRESH"},
      {testing::volume_named("EXFAT", margin + every_file - 1),
       "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("NTFS", margin + required - 1),
       "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("NTFS", 0), "INSTALLATION_DISK_SPACE_INSUFFICIENT"},
      {testing::volume_named("VFAT", 1ULL << 40), "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {testing::volume_named("", 1ULL << 40), "INSTALLATION_FILESYSTEM_UNSUPPORTED"},
      {std::unexpected(platform::VolumeProbeFailure{"no volume"}),
       "INSTALLATION_FILESYSTEM_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    f.volumes.answer(c.volume);
    EXPECT_EQ(preflight(f), c.expected) << (c.volume ? c.volume->filesystem + " " + std::to_string(c.volume->availableBytes) : "error");
  }
  // The report carries what the probe found, the file system upper-cased.
  f.volumes.answer(testing::volume_named("exfat", 5'000'000'000));
  const json report = json::parse(*preflight_installation_task(f.destination, *f.runtime));
  EXPECT_EQ(report["availableBytes"], 5'000'000'000u);
  EXPECT_EQ(report["filesystem"], "EXFAT");
  EXPECT_EQ(report["safetyMarginBytes"], margin);
  // Nothing was written.
  EXPECT_FALSE(fs::exists(f.tmp / "games" / "game"));
  EXPECT_FALSE(f.record().has_value());
}

TEST(FirstInstallation, AVolumeRefusedAtTheCommitLeavesEverythingForTheNextCall) {
  Installation f;
  std::vector<TransferProgress> events;
  std::mutex events_mutex;
  const ProgressSink sink = [&](TransferProgress p) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(p));
  };

  f.volumes.answer(testing::volume_named("VFAT", 1ULL << 40));
  auto refused = run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_code(refused.error()), "INSTALLATION_FILESYSTEM_UNSUPPORTED");
  EXPECT_TRUE(f.logged("[KESTRUNE_DEBUG] prepare_installation_commit failed: FilesystemUnsupported"));
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::TRANSFERRING);
  EXPECT_EQ(events.back().stage, "finalizing");

  f.volumes.answer(std::unexpected(platform::VolumeProbeFailure{"no volume"}));
  auto unprobed = run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_FALSE(unprobed.has_value());
  EXPECT_EQ(error_code(unprobed.error()), "INSTALLATION_FILESYSTEM_UNAVAILABLE");
  EXPECT_TRUE(f.logged("[KESTRUNE_DEBUG] SystemVolumeProbe failed: FilesystemUnavailable"));

  // With a usable volume the next call finishes from what is on disk.
  const int fetched = f.objects.total_requests();
  f.volumes.answer(testing::volume_named("NTFS", 1ULL << 40));
  auto done = run_download_transfer(f.destination, *f.runtime, sink);
  ASSERT_TRUE(done.has_value()) << error_code(done.error());
  EXPECT_EQ(done->status, DownloadStatus::Completed);
  EXPECT_EQ(f.objects.total_requests(), fetched);
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::CONFIRMED);
  for (const auto& file : f.release.files) {
    EXPECT_EQ(fs::file_size(fs::path(f.destination) / file.path), file.sizeBytes) << file.path;
  }
}

TEST(FirstInstallation, ADestinationCannotForgeADiagnosticLine) {
  Installation f;
  const std::string parent = (f.tmp / "games").string();
  const std::string destination = parent + "/evil\"\ndownloader: forged";
  auto done = run_download_transfer(destination, *f.runtime, [](TransferProgress) {});
  ASSERT_TRUE(done.has_value()) << error_code(done.error());
  EXPECT_EQ(done->status, DownloadStatus::Completed);
  const std::string staging = parent + "/.kestrune-staging-" + done->sessionId;
  EXPECT_TRUE(f.logged("downloader: planned staging=" + text::quote_for_diagnostic(staging) + " dest_exists=false"));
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
  const std::vector<std::string> expected{"resolve", "plan",   "initialize", "persist", "authorize", "download",
                                          "verify",  "finalize", "resolve",  "plan"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::CONFIRMED);
}

// Request lines that would overflow the stack or hold a gigabyte are
// answered with an error while an installation runs, and it completes.
TEST(FirstInstallation, HostileRequestLinesAreAnsweredWhileAnInstallationRuns) {
  Installation f;
  // The first object's first answer is held until the hostile lines are in.
  f.objects.add_fault(f.release.objects.front().storageObjectId, {testing::FaultKind::HoldHead, 1, 0, 0});
  const std::string deep_id = R"({"id":)" + std::string(65'000, '[') + std::string(65'000, ']') + R"(,"command":"x"})";
  std::string deep_args = R"({"id":3,"command":"downloader_installation_state","args":)";
  for (int i = 0; i < 100'000; ++i) deep_args += R"({"a":)";
  deep_args += "1" + std::string(100'000, '}') + "}";

  testing::ScriptedInput script;
  script.text(R"({"id":1,"command":"downloader_start_download","args":)" +
              json({{"destination", f.destination}}).dump() + "}\n")
      .gate([&] { EXPECT_TRUE(f.objects.wait_for_stall()); })
      .text(deep_id + "\n")
      .text(deep_args + "\n")
      .text(R"({"id":4,"command":"downloader_installation_state","args":{"destination":")")
      .repeated('x', 100u << 20)  // an argument of 100 MiB
      .text("\"}}\n")
      .text(R"({"id":5,"command":"downloader_installation_state"})" "\n")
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
    EXPECT_TRUE(answers[i]["error"].get<std::string>().starts_with(shell::kRequestUnreadable)) << answers[i];
  }
  EXPECT_EQ(answers[2], (json{{"id", nullptr}, {"error", shell::kRequestTooLong}}));
  // Serving went on, and the installation completed.
  std::map<int, json> by_id;
  for (std::size_t i = 3; i < answers.size(); ++i) by_id[answers[i]["id"].get<int>()] = answers[i];
  EXPECT_TRUE(by_id[5].contains("ok")) << by_id[5];
  EXPECT_EQ(by_id[1]["ok"]["status"], "COMPLETED") << by_id[1];
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::CONFIRMED);
}

TEST(FirstInstallation, ConfirmFollowsTheSavedRecord) {
  Installation f;
  EXPECT_EQ(error_code(confirm_installation_task(*f.runtime).error()), "DOWNLOADER_STATE_INVALID");

  // The store does not answer the completion: the job's result and the record
  // say INSTALLED_LOCAL, and confirm fails with the store's code until it
  // answers.
  f.store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(401), -1);
  auto job = run_download_transfer(f.destination, *f.runtime, [](TransferProgress) {});
  ASSERT_TRUE(job.has_value()) << error_code(job.error());
  EXPECT_EQ(job->status, DownloadStatus::InstalledLocal);
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::INSTALLED_LOCAL);
  EXPECT_EQ(error_code(confirm_installation_task(*f.runtime).error()), "DOWNLOADER_AUTH_REQUIRED");
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::INSTALLED_LOCAL);

  f.store.clear_scripts();
  f.store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(409));
  EXPECT_EQ(error_code(confirm_installation_task(*f.runtime).error()),
            "DOWNLOAD_API_RESPONSE_INVALID");

  auto confirmed = confirm_installation_task(*f.runtime);
  ASSERT_TRUE(confirmed.has_value()) << error_code(confirmed.error());
  EXPECT_EQ(json::parse(*confirmed)["status"], "CONFIRMED");
  EXPECT_EQ(f.record()->status, DownloadInstallationStatus::CONFIRMED);
  EXPECT_FALSE(fs::exists(f.tmp / "games" / (".kestrune-staging-" + f.record()->sessionId)));

  // Confirmed already: no store call, the record as it is.
  const std::size_t calls = f.store.requests(testing::Endpoint::Complete).size();
  EXPECT_EQ(confirm_installation_task(*f.runtime), confirmed);
  EXPECT_EQ(f.store.requests(testing::Endpoint::Complete).size(), calls);

  // A record still transferring cannot be confirmed, and nothing is asked.
  DownloadInstallationState transferring = *f.record();
  transferring.status = DownloadInstallationStatus::TRANSFERRING;
  ASSERT_TRUE(save_download_state(*f.runtime->state, transferring));
  EXPECT_EQ(error_code(confirm_installation_task(*f.runtime).error()),
            "INSTALLATION_PAYLOAD_INCOMPLETE");
  EXPECT_EQ(f.store.requests(testing::Endpoint::Complete).size(), calls);
}

}  // namespace
}  // namespace kestrune
