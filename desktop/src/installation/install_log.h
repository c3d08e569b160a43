// The installation log: the steps of committing a first installation, the
// ones a user or a support person most needs after a failure. Each message
// goes to standard error and, as one plain line, to `kestrune-install.log`
// in the user's temporary directory, in the final root (once it exists) and
// in the final root's parent. Logging never fails its caller.
#pragma once

#include <string_view>

#include "installation/layout.h"
#include "installation/manifest_path.h"
#include "platform/env.h"

namespace kestrune::installation {

// Only the layout's final root is used. Each copy is opened for appending
// without following a link at its name and receives the line in one write;
// any failure skips that copy.
void install_log(const InstallationLayout& layout, std::string_view message, platform::Env& env);

}  // namespace kestrune::installation
