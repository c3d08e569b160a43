// The folder a user chose for a first installation or a rebind, spelt one
// way from the command on.
#pragma once

#include <string>
#include <string_view>

#include "lib/job_error.h"

namespace kestrune {

// `destination` as the installation root that the layout, the saved record,
// every journal and every path built from it use: repeated '/', "."
// components and a trailing '/' dropped. A ".." component is
// INSTALLATION_ROOT_INVALID.
JobResult<std::string> installation_root_of(std::string_view destination);

}  // namespace kestrune
