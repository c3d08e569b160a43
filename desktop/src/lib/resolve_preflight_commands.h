// The two commands that prepare a first installation before any file is
// written: the resolution, and the check of a chosen destination.
#pragma once

#include <string>

#include "lib/command_table.h"

namespace kestrune::lib {

CommandResult resolve_download_task(const DownloaderRuntime& runtime);
CommandResult preflight_installation_task(const std::string& destination, const DownloaderRuntime& runtime);

}  // namespace kestrune::lib
