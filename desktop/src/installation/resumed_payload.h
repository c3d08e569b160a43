// A payload that an earlier run left is used only once it has been checked
// again: a crash, or a hand, may have changed a file since that run wrote
// and verified it. The objects' own targets are checked by the download
// engine's rule (drop_untrusted_targets); this covers the further paths of
// shared objects, which an earlier commit preparation made from them.
#pragma once

#include <expected>

#include "common/errors.h"
#include "installation/layout.h"
#include "platform/env.h"

namespace kestrune::installation {

// Each further path of a shared object (every entry after the first that
// names its object) that is on disk but not a regular file of its size with
// its digest is removed, so that the commit preparation makes it again from
// its primary; so is one that cannot be read. A link is removed, never
// followed. One that cannot be looked at or removed: FilesystemUnavailable.
std::expected<void, InstallationError> drop_untrusted_duplicates(const InstallationLayout& layout,
                                                                 platform::Env& env);

}  // namespace kestrune::installation
