// The file system's limits on names and paths, in bytes: a longer name or
// path can be planned but never created, so it is refused before anything
// is written.
#pragma once

#include <cstddef>

namespace kestrune::platform {

// One path component (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;
// A whole path, without its terminating NUL (PATH_MAX less one).
inline constexpr std::size_t kMaxPathBytes = 4095;

}  // namespace kestrune::platform
