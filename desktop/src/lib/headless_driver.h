// The headless command driver as a whole program: its development options
// from the command line, then the back-end served over standard input and
// output (headless_host.h), with diagnostic lines on standard error.
#pragma once

#include <memory>
#include <string_view>

#include "platform/env.h"

namespace kestrune::lib {

// Runs the driver named `program` (in its usage line) and returns the
// process exit code: 2 for a bad option, else what start-up and the host
// give. `env` is handed to every module; none means the system's.
int run_headless_driver(int argc, char** argv, std::string_view program, std::shared_ptr<platform::Env> env);

}  // namespace kestrune::lib
