// A sandbox's filter of system calls, made real for a test: a seccomp
// filter that answers every call of the named ones with an error number
// instead of making it, as container runtimes' filters and hand-written
// sandboxes answer the calls they do not know (EPERM, or ENOSYS as if the
// kernel had no such call). Once installed it holds for the rest of the
// process's life, in every thread it starts and every child it forks; the
// only way out is to install it in a child of its own.
//
// Written as the environment variable KESTRUNE_TEST_FILTERED_CALLS takes
// it, calls and their answers separated by commas:
//
//   statx:EPERM,copy_file_range:ENOSYS
//
// The calls known are "statx", "copy_file_range", "ioctl" and "rmdir"; the answers
// EPERM and ENOSYS.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrune::testing {

// The environment variable that names the calls the unprivileged driver
// (kestrune-cmd-unprivileged) filters from its first instruction on.
inline constexpr char kFilteredCallsVariable[] = "KESTRUNE_TEST_FILTERED_CALLS";

// Filters the calls `calls` names in this process from now on; an error
// says what was wrong with `calls` or why the filter could not be set.
std::expected<void, std::string> filter_calls(std::string_view calls);

}  // namespace kestrune::testing
