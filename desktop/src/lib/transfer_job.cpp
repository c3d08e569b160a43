#include "lib/transfer_job.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/threads.h"

namespace kestrune::lib {
namespace {

// The transfer threads still running: counted until each has released
// everything its job held (the runtime among it), so that the program can
// wait for them before it ends.
struct LiveJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

LiveJobs& live_jobs() {
  static auto* jobs = new LiveJobs;  // never destroyed: threads may outlive main's statics
  return *jobs;
}

void job_ended() {
  LiveJobs& jobs = live_jobs();
  std::lock_guard lock(jobs.mutex);
  --jobs.count;
  jobs.changed.notify_all();
}

struct LiveJob {
  LiveJob() = default;
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;
  ~LiveJob() { job_ended(); }
};

}  // namespace

void wait_for_transfer_threads() {
  LiveJobs& jobs = live_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.changed.wait(lock, [&] { return jobs.count == 0; });
}

void emit_transfer_progress(host::Host& host, const download_engine::TransferProgress& progress,
                            platform::Env& env) {
  json::Writer writer;
  std::expected<void, std::string> emitted = std::unexpected(std::string("not serialisable"));
  try {
    if (download_engine::serialize_transfer_progress(progress, writer) && writer.ok()) {
      emitted = host.emit(kTransferProgressEvent, writer.take());
    }
  } catch (const std::exception& e) {
    emitted = std::unexpected(std::string(e.what()));
  } catch (...) {
    emitted = std::unexpected(std::string("unknown failure"));
  }
  if (!emitted) {
    env.diagnostic("failed to emit " + std::string(kTransferProgressEvent) + ": " + emitted.error());
  }
}

download_engine::ProgressSink forward_transfer_progress(host::Host& host, platform::Env& env) {
  return [&host, &env](download_engine::TransferProgress progress) { emit_transfer_progress(host, progress, env); };
}

CommandResult run_transfer_job(host::Host& host, platform::Env& env, TransferJob job) {
  const auto unavailable = std::unexpected(DownloaderError::RuntimeUnavailable);
  auto channel = std::make_shared<std::promise<TransferJobResult>>();
  std::future<TransferJobResult> result = channel->get_future();
  download_engine::ProgressSink sink = forward_transfer_progress(host, env);
  {
    std::lock_guard lock(live_jobs().mutex);
    ++live_jobs().count;
  }
  // The full name "kestrune-transfer" is longer than Linux's 15-byte limit.
  auto thread = start_named_thread("kestrune-xfer", 0,
                                   [channel, sink = std::move(sink), job = std::move(job)]() mutable {
                                     // Declared first, so it ends last: the job, the sink and the sending
                                     // end are all released before the thread stops counting as live.
                                     const LiveJob live;
                                     const auto sender = std::move(channel);
                                     const download_engine::ProgressSink own_sink = std::move(sink);
                                     const TransferJob own_job = std::move(job);
                                     // An escaping failure leaves the channel empty: the command then
                                     // answers DOWNLOADER_RUNTIME_UNAVAILABLE.
                                     TransferJobResult outcome = own_job(own_sink);
                                     sender->set_value(std::move(outcome));
                                   });
  if (!thread) {
    job_ended();
    return unavailable;
  }
  thread->detach();
  channel.reset();  // the job's thread now holds the only sending end

  TransferJobResult outcome;
  try {
    outcome = result.get();
  } catch (...) {
    return unavailable;  // ended without sending its result
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto text = json::write(*outcome);
  if (!text) return unavailable;
  return std::move(*text);
}

}  // namespace kestrune::lib
