// The update and upgrade checks: whether the store has a newer release of
// the installed edition (or, for an upgrade, the other edition's release
// once its purchase is complete) and, when it has, what it would change in
// the installation. A change that is available has its session's journal
// written, which the preparation of the same session must then match.
#pragma once

#include <string>

#include "lib/job_error.h"
#include "lib/runtime.h"

namespace kestrune::lib {

// The JSON of the UpdateCheckResult: UP_TO_DATE with the store's version,
// or AVAILABLE with the session and its counts.
JobResult<std::string> check_update_task(const DownloaderRuntime& runtime);

// The JSON of the UpgradeCheckResult: PENDING, or AVAILABLE as above.
JobResult<std::string> check_upgrade_task(const DownloaderRuntime& runtime);

}  // namespace kestrune::lib
