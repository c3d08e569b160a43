// The first installation: resolve the release, plan and journal the
// staging root beside the destination, download and verify every object,
// commit the payload into the destination and have the store complete the
// installation. Every step first looks for what an earlier run left, so a
// later call continues where an interrupted one stopped.
#pragma once

#include <string>

#include "download_engine/transfer_progress.h"
#include "lib/runtime.h"
#include "lib/transfer_job.h"

namespace kestrune::lib {

// The job's body, run on its own thread by run_transfer_job.
TransferJobResult run_download_transfer(const std::string& destination, const DownloaderRuntime& runtime,
                                        const download_engine::ProgressSink& sink);

// Whether the store's answer to the completion confirms the installation:
// success confirms; Authentication and Unavailable leave it unconfirmed (the
// record stays INSTALLED_LOCAL); any other error is the job's error.
enum class Completion { Confirmed, NotConfirmed };
std::expected<Completion, ApiError> completion_confirmed(
    const std::expected<download_api::InstallationCompletion, ApiError>& outcome);

}  // namespace kestrune::lib
