// Opens an address with the program the desktop names as the default for
// its scheme (for https, the user's web browser), through GIO the way the
// desktop itself does it, never through a shell.
#pragma once

#include <expected>
#include <string>

namespace kestrune::platform {

// The address is handed over as it stands. The failure text never quotes
// the address (it may carry a one-time secret) nor the system's message,
// which could.
std::expected<void, std::string> open_with_default_handler(const std::string& url);

}  // namespace kestrune::platform
