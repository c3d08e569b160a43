// A temporary directory that belongs to the user alone. A fixed file name in
// a world-writable /tmp could be planted as a link by another user; a
// directory that only this user can write cannot.
#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"

namespace kestrune::platform {

// XDG_RUNTIME_DIR when it is an absolute path naming a directory itself (not
// a link) that this user owns and that neither group nor others may write.
// Otherwise "kestrune-<uid>" under TMPDIR (when absolute) or /tmp, created
// with mode 0700 when missing, and used only when it is a directory itself,
// owned by this user, that group and others cannot enter. None when neither
// qualifies.
std::optional<std::string> user_temp_directory(const Environment& env);

}  // namespace kestrune::platform
