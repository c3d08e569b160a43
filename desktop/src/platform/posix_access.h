// The two forms of the question "may this process write here", as the real
// disk asks them: the newer call that judges the effective ids, and the
// older one that judges the real ids. A test hands the real disk its own
// forms to play a sandbox that refuses the newer call.
#pragma once

#include <memory>

#include "platform/file_system.h"

namespace kestrune::platform {

struct AccessCalls {
  // Each answers 0, or -1 with errno set, as the system call does.
  int (*effective)(const char* path, int mode);  // faccessat2(..., AT_EACCESS)
  int (*real)(const char* path, int mode);       // faccessat(...)
};

// The system's own calls.
AccessCalls system_access_calls();

// The real disk, asking with `access`.
std::unique_ptr<FileSystem> posix_file_system_with(AccessCalls access);

}  // namespace kestrune::platform
