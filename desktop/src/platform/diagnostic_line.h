// Diagnostic lines on standard error, where the system Env sends them.
#pragma once

#include <string_view>

namespace kestrune::platform {

// Writes the line and a line end to standard error with one write, so lines
// of concurrent writers do not interleave within a line.
void write_stderr_line(std::string_view line);

}  // namespace kestrune::platform
