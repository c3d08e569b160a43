/*
 * Runs real transfer threads against a host that records events, and checks what the caller gets
 * back: the answer, the events and their order, and the diagnostic lines. Each transfer test
 * passes a small lambda as the job, so success, a returned error, a thrown exception and a refused
 * event can each be produced on demand. The last two tests leave the thread out: one calls the
 * first-installation job directly with bad host settings, the other checks how completion errors
 * are sorted.
 */
#include "lib/transfer_job.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/first_installation_job.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::lib {
namespace {

// Keeps the events it is given; fails them when told to.
class RecordingHost final : public host::Host {
 public:
  void build_app_context() override {}
  int run_event_loop(const std::function<std::expected<void, std::string>()>&,
                     const std::function<bool(host::Call)>&) override {
    return 0;
  }
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    // Events come from the job's thread and from workers it starts, while the test reads them on
    // its own thread, so each access takes the lock.
    std::lock_guard lock(mutex_);
    // A refused event is not recorded, and its text ends up in the diagnostic line.
    if (refuse_) return std::unexpected(std::string("the page is gone"));
    events_.push_back(std::string(event) + " " + payload);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  bool refuse_ = false;
};

// Only the status varies, so two calls with the same status serialize to the same JSON and can be
// compared as text.
download_api::DownloadProgress progress_of(download_api::DownloadStatus status) {
  return download_api::DownloadProgress{"7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", status, 2, 20, 3, 30};
}

TEST(TransferJob, RunsOnItsOwnThreadAndAnswersAfterItsLastEvent) {
  RecordingHost host;
  testing::TestEnv env;
  std::string thread_name;
  const CommandResult answer = run_transfer_job(
      host, env, [&](const download_engine::ProgressSink& sink) -> TransferJobResult {
        // Linux names hold 15 bytes plus the terminator, and pthread_getname_np fails on a smaller
        // buffer. "kestrune-xfer" takes 13, so it comes back whole.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        sink(download_engine::new_transfer_progress(download_engine::TransferStep::Resolve, 0, 0, 0));
        // Engine workers report from threads of their own.
        std::thread worker([&] {
          sink(download_engine::new_transfer_progress(download_engine::TransferStep::Download, 10, 30, 3));
        });
        // Joining here fixes the order of the last two events and ends the worker before the sink
        // it refers to goes away.
        worker.join();
        sink(download_engine::new_transfer_progress(download_engine::TransferStep::Verify, 30, 30, 3));
        return progress_of(download_api::DownloadStatus::Transferred);
      });
  EXPECT_EQ(thread_name, "kestrune-xfer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, *json::write(progress_of(download_api::DownloadStatus::Transferred)));
  const std::vector<std::string> expected{
      R"(downloader-transfer-progress {"stage":"preparing","step":"resolve","receivedBytes":0,"totalBytes":0,"totalObjects":0})",
      R"(downloader-transfer-progress {"stage":"downloading","step":"download","receivedBytes":10,"totalBytes":30,"totalObjects":3})",
      R"(downloader-transfer-progress {"stage":"verifying","step":"verify","receivedBytes":30,"totalBytes":30,"totalObjects":3})"};
  // The sink emits on the reporting thread before it returns, so all three events are already
  // recorded when the answer arrives, with no wait needed.
  EXPECT_EQ(host.events(), expected);
}

TEST(TransferJob, ErrorsPassUnchangedAndAnAbnormalEndIsRuntimeUnavailable) {
  RecordingHost host;
  testing::TestEnv env;
  EXPECT_EQ(run_transfer_job(host, env,
                             [](const download_engine::ProgressSink&) -> TransferJobResult {
                               return std::unexpected(TransferError::HashMismatch);
                             }),
            CommandResult(std::unexpected(TransferError::HashMismatch)));
  EXPECT_EQ(run_transfer_job(host, env,
                             [](const download_engine::ProgressSink&) -> TransferJobResult {
                               // The exception unwinds the job's thread and destroys the only
                               // promise unset. The waiting future then throws instead of blocking
                               // forever, and that becomes RuntimeUnavailable.
                               throw std::runtime_error("boom");
                             }),
            CommandResult(std::unexpected(DownloaderError::RuntimeUnavailable)));
  // The next job runs normally.
  EXPECT_TRUE(run_transfer_job(host, env, [](const download_engine::ProgressSink&) -> TransferJobResult {
                // Active is enough for a value: run_transfer_job serializes whatever progress it
                // gets and does not judge the status.
                return progress_of(download_api::DownloadStatus::Active);
              }).has_value());
}

TEST(TransferJob, AnEventThatCannotBeEmittedCostsOneLineNotTheJob) {
  RecordingHost host;
  testing::TestEnv env;
  host.refuse();
  const CommandResult answer = run_transfer_job(
      host, env, [](const download_engine::ProgressSink& sink) -> TransferJobResult {
        sink(download_engine::new_transfer_progress(download_engine::TransferStep::Resolve, 0, 0, 0));
        return progress_of(download_api::DownloadStatus::Transferred);
      });
  EXPECT_TRUE(answer.has_value());
  // One sink call was refused, so exactly one line is expected; the job never learns of it,
  // because the sink returns nothing.
  EXPECT_EQ(env.lines(), std::vector<std::string>{"failed to emit downloader-transfer-progress: the page is gone"});
}

TEST(TransferJob, TheProgramCanWaitUntilEveryJobHasLetGoOfItsInputs) {
  RecordingHost host;
  testing::TestEnv env;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // Moving the pointer into the lambda leaves the job as its only owner, so the weak pointer
  // expires exactly when the job is destroyed.
  EXPECT_TRUE(run_transfer_job(host, env,
                               [held = std::move(held)](const download_engine::ProgressSink&) -> TransferJobResult {
                                 return progress_of(download_api::DownloadStatus::Active);
                               })
                  .has_value());
  // The answer is sent while the thread still holds the job, so checking without this wait would
  // be a race. The live count drops only after the job is released.
  wait_for_transfer_threads();
  EXPECT_TRUE(watch.expired());
}

TEST(FirstInstallationJob, NoUsableDownloadHostFailsBeforeAnyEvent) {
  // Declared before the runtime, so it is destroyed after the store that was opened inside it.
  testing::TempDir tmp;
  DownloaderRuntime runtime;
  runtime.state = std::make_shared<RuntimeState>();
  runtime.state->store = std::move(*local_state::LocalStateStore::open_state_db(tmp.str()));
  runtime.env = std::make_shared<testing::TestEnv>();
  auto variables = std::make_shared<platform::MapEnvironment>();
  // Splitting at the commas gives three entries, and none names a host once blanks, scheme and
  // slash are set aside, so the setting counts as missing.
  variables->set("KESTRUNE_R2_DOWNLOAD_HOSTS", " , https:// ,/");
  runtime.environment = variables;
  int events = 0;
  auto result = run_download_transfer("/games/k", runtime, [&](download_engine::TransferProgress) { ++events; });
  EXPECT_EQ(result, TransferJobResult(std::unexpected(DownloaderError::R2HostsRequired)));
  EXPECT_EQ(events, 0);

  // The runtime shares this same object, so the second run sees the new value. Now a host is given
  // but refused, which is a different error from having none.
  variables->set("KESTRUNE_R2_DOWNLOAD_HOSTS", "127.0.0.1");
  result = run_download_transfer("/games/k", runtime, [&](download_engine::TransferProgress) { ++events; });
  EXPECT_EQ(result, TransferJobResult(std::unexpected(TransferError::UrlForbidden)));
  EXPECT_EQ(events, 0);
}

TEST(FirstInstallationJob, OnlyAuthenticationAndUnavailabilityLeaveTheInstallationUnconfirmed) {
  EXPECT_EQ(completion_confirmed(download_api::InstallationCompletion{}), Completion::Confirmed);
  for (const ApiError error : {ApiError::Authentication, ApiError::Unavailable}) {
    // NotConfirmed is a value, not an error, so the caller can tell an open confirmation from a
    // failed one.
    EXPECT_EQ(completion_confirmed(std::unexpected(error)), Completion::NotConfirmed) << error_code(error);
  }
  for (const ApiError error : {ApiError::Entitlement, ApiError::RenewalLimit, ApiError::InvalidResponse,
                               ApiError::ManifestPublicKeyInvalid, ApiError::ReleaseUnavailable}) {
    const auto outcome = completion_confirmed(std::unexpected(error));
    // Stops the test here if a value came back, since error() may only be read when there is none.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), error);
  }
}

}  // namespace
}  // namespace kestrune::lib
