// The steps that the transfer jobs share. A job is a string of named steps,
// each returning its value or a JobError:
//
//   load record -> resolve -> plan -> journal -> transfer -> finish
//
// The first installation has no record to load yet; the update and upgrade
// preparations, and apply and rollback, load the saved one. Every job
// resolves and plans its own way, then hands the same transfer steps below
// its resolution and its target map, and finishes its own way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "download_api/records.h"
#include "download_api/store_session.h"
#include "download_engine/download_run.h"
#include "download_engine/storage_client.h"
#include "download_engine/transfer_progress.h"
#include "lib/job_error.h"
#include "lib/runtime.h"
#include "platform/env.h"

namespace kestrune::lib {

// The totals a progress record carries.
struct JobTotals {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
};

// What every step of one job works with: the runtime, the job's progress
// sink and the runtime's Env.
class JobContext {
 public:
  JobContext(const DownloaderRuntime& runtime, const download_engine::ProgressSink& sink)
      : runtime_(runtime), sink_(sink) {}

  const DownloaderRuntime& runtime() const { return runtime_; }
  const RuntimeState& state() const { return *runtime_.state; }
  platform::Env& env() const { return *runtime_.env; }
  const download_engine::ProgressSink& sink() const { return sink_; }

  // Hands one progress record to the sink.
  void emit(download_engine::TransferStep step, std::uint64_t received, JobTotals totals) const;

 private:
  const DownloaderRuntime& runtime_;
  const download_engine::ProgressSink& sink_;
};

// The object-storage client over the download-host setting.
JobResult<download_engine::StorageClient> job_storage_client(const JobContext& job);

// The job's store session, on the provider's current token; none is
// SessionInvalid.
JobResult<std::shared_ptr<download_api::StoreSession>> job_store_session(const JobContext& job);

// Counts the bytes already on disk, attaches the byte reporter (which sends
// the "authorize" record, then one "download" record per chunk) and runs the
// download in `store`. The answer is the store's last word on the session.
JobResult<download_api::DownloadProgress> transfer_objects(const JobContext& job,
                                                           download_engine::StorageClient storage,
                                                           std::shared_ptr<download_api::StoreSession> store,
                                                           const download_api::ResolvedDownload& resolution,
                                                           const download_engine::DownloadTargets& targets);

// The store counts every object verified and the session TRANSFERRED.
bool transfer_complete(const download_api::DownloadProgress& progress);

}  // namespace kestrune::lib
