// The update and upgrade preparations: a confirmed installation and the
// store's answer turned into a prepared session inside the installation.
// The session's journal is written (or confirmed), the objects that the
// installation holds nowhere are downloaded into the session's `objects`,
// and the prepared tree is built from them and from installed files, with
// its payload-ready marker. The saved record is only read. A later run
// continues from what an earlier one left, checked again first.
#pragma once

#include "download_engine/transfer_progress.h"
#include "lib/runtime.h"
#include "lib/transfer_job.h"
#include "update/change_kind.h"

namespace kestrune::lib {

// The job's body, run on its own thread by run_transfer_job. Progress: one
// "authorize" record, then "download" records. The answer: the store's when
// it does not count every object verified, else "PREPARED_LOCAL" with the
// store's counters.
TransferJobResult run_change_preparation(update::ChangeKind kind, const DownloaderRuntime& runtime,
                                         const download_engine::ProgressSink& sink);

}  // namespace kestrune::lib
