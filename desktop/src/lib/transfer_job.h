// Runs a long transfer job (first installation, update or upgrade
// preparation) on a thread of its own, turning its progress records into
// events, and waits for its one result.
#pragma once

#include <functional>
#include <string>

#include "download_api/records.h"
#include "download_engine/transfer_progress.h"
#include "lib/command_table.h"
#include "lib/host.h"
#include "lib/job_error.h"
#include "platform/env.h"

namespace kestrune::lib {

inline constexpr std::string_view kTransferProgressEvent = "downloader-transfer-progress";

// What a job sends back: its DownloadProgress or the error it met, whose
// code the command answers.
using TransferJobResult = JobResult<download_api::DownloadProgress>;
using TransferJob = std::function<TransferJobResult(const download_engine::ProgressSink& sink)>;

// Emits one progress record as the "downloader-transfer-progress" event.
// Never fails its caller: a failure costs one diagnostic line.
void emit_transfer_progress(host::Host& host, const download_engine::TransferProgress& progress,
                            platform::Env& env);

// A sink that emits every record at once, on the calling thread. The host
// and the Env must outlive it.
download_engine::ProgressSink forward_transfer_progress(host::Host& host, platform::Env& env);

// Starts the job on a new "kestrune-transfer" thread and waits for its
// result: the JSON of its DownloadProgress, its error code, or
// DOWNLOADER_RUNTIME_UNAVAILABLE when the thread cannot start or ends
// without a result. The job's last event is emitted before it answers.
CommandResult run_transfer_job(host::Host& host, platform::Env& env, TransferJob job);

// Blocks until every transfer thread has ended and released what its job
// held; the program calls it before it ends.
void wait_for_transfer_threads();

}  // namespace kestrune::lib
