// Commands on the one saved installation record.
#pragma once

#include "lib/command_table.h"

namespace kestrune {

// The saved record's JSON, or null when none is saved.
CommandResult installation_state_task(const DownloaderRuntime& runtime);

// Finishes an installation committed into its destination but not yet
// confirmed by the store.
CommandResult confirm_installation_task(const DownloaderRuntime& runtime);

}  // namespace kestrune
