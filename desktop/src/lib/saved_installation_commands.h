// Commands on the one saved installation record.
#pragma once

#include <string>

#include "lib/command_table.h"
#include "lib/job_error.h"

namespace kestrune::lib {

// The saved record's JSON, or null when none is saved.
CommandResult installation_state_task(const DownloaderRuntime& runtime);

// Finishes an installation committed into its destination but not yet
// confirmed by the store.
CommandResult confirm_installation_task(const DownloaderRuntime& runtime);

// Points the record at the installation found at `destination` (white space
// around it ignored) once its installed manifest names the record's
// release and session and every file holds its content; only the
// destination changes. A record that is still TRANSFERRING is not rebound.
JobResult<std::string> rebind_installation_task(const std::string& destination, const DownloaderRuntime& runtime);

}  // namespace kestrune::lib
