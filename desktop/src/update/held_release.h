// The release an installation root holds, also while an apply is stopped
// half-way: from the moment an apply sets the installed manifest aside until
// it writes the target's, the root holds no installed manifest, and the one
// that apply kept in its backups still says what the installation is.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/errors.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"

namespace kestrune::update {

struct HeldRelease {
  installation::InstalledManifest manifest;
  // The session whose apply set the manifest aside and has not finished;
  // `manifest` is then the previous manifest it kept.
  std::optional<std::string> interruptedApply;
};

// The session of an apply that moved the installed manifest of `root` into
// its backups and stopped before the target's was written: the live
// manifest is gone, the session's backups hold the previous manifest, and
// its staging folder holds the applying marker but neither the applied nor
// the rolled-back one. None when there is no such session, or more than one.
std::expected<std::optional<std::string>, UpdateError> find_interrupted_apply(const std::string& root,
                                                                             platform::Env& env);

// The installed manifest of `root`, read and checked as a first
// installation's is; or, when there is none and an apply was interrupted
// as above, the previous manifest that apply kept, checked the same way.
// Otherwise the reading's error.
std::expected<HeldRelease, UpdateError> read_held_release(const std::string& root, platform::Env& env);

}  // namespace kestrune::update
