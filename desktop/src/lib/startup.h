// Start-up: the application context built on a thread with an 8 MiB stack,
// then the host's event loop, whose ready hook builds the managed back-end
// state before any command is handled.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lib/command_table.h"
#include "lib/host.h"
#include "lib/runtime.h"
#include "net/transport.h"
#include "platform/env.h"
#include "platform/environment.h"

namespace kestrune::lib {

struct StartupOptions {
  // Trust and host mappings that code adds for every HTTP client (the
  // headless driver's development options); empty in the desktop program.
  net::TransportOptions transport;
  // The Env handed to every module; none means the system's.
  std::shared_ptr<platform::Env> env;
};

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The setup hook: data directory, state store, API base URL and key, the API
// clients (built on their own short-lived thread), the session provider.
// Fails with the code of the first step that fails (or, when a thread cannot
// be started, the system error's text).
std::expected<std::shared_ptr<DownloaderRuntime>, std::string> setup_runtime_state(
    std::shared_ptr<const platform::Environment> environment, const StartupOptions& options);

// Runs the program on `host` and returns the process exit code: 101 when
// the context cannot be built or the setup hook fails.
int run(host::Host& host, std::shared_ptr<const platform::Environment> environment, const StartupOptions& options);

}  // namespace kestrune::lib
