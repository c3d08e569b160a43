// Diagnostic lines on standard error. They never change a result; code that
// writes them takes a sink so tests can read them instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kestrune::platform {

// Receives one line, without its line end.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes the line and a line end to standard error with one write, so lines
// of concurrent writers do not interleave within a line.
void write_stderr_line(std::string_view line);

// The diagnostic form of a failed system call: the system's message and the
// error number, for example "No such file or directory (os error 2)". The
// path is left out; callers quote it themselves.
std::string describe(const IoError& error);

}  // namespace kestrune::platform
