// The headless driver's development options, which the window's development
// build takes too; the desktop program itself has none.
//   --trust-ca FILE                       trust the PEM certificates in FILE too
//   --connect-to HOST:PORT:ADDRESS:PORT   reach HOST:PORT at ADDRESS:PORT (repeatable)
#pragma once

#include <expected>
#include <string>

#include "lib/startup.h"

namespace kestrune::lib {

inline constexpr const char* kDevelopmentOptionsUsage =
    "[--trust-ca FILE] [--connect-to HOST:PORT:ADDRESS:PORT]...";

// Takes the option at argv[i] into `options` when it is one of the two,
// moving `i` past its value: true. False for any other argument; the
// problem's text for a missing value or an unreadable file.
std::expected<bool, std::string> take_development_option(int argc, char** argv, int& i, StartupOptions& options);

}  // namespace kestrune::lib
