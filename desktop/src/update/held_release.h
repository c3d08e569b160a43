// The release an installation root holds, also while an apply is stopped
// half-way. An apply first moves every file it replaces or removes into its
// backups, then sets the installed manifest aside, puts the prepared files
// in place and writes the target's manifest: from the moment it sets the
// manifest aside until it writes the new one, the root holds no installed
// manifest, and the one that apply kept in its backups still says what the
// installation is.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"

namespace kestrune::update {

struct HeldRelease {
  installation::InstalledManifest manifest;
  // The session whose apply has begun and neither finished nor been undone:
  // what it moved aside is in its backups.
  std::optional<SessionId> unfinishedApply;
  // That apply has set the installed manifest aside: `manifest` is the
  // previous manifest it kept, and every file it replaces or removes is in
  // its backups.
  bool manifestSetAside = false;
};

// The session whose apply has begun on `root` and has neither finished nor
// been undone: its backups folder exists and its staging folder holds the
// applying marker but neither the applied nor the rolled-back one. None
// when there is no such session, or more than one.
std::expected<std::optional<SessionId>, UpdateError> find_unfinished_apply(
    const installation::InstallationRoot& root, platform::Env& env);

// The installed manifest of `root`, read and checked as a first
// installation's is; or, when there is none and the unfinished apply has
// set it aside, the previous manifest that apply kept, checked the same
// way. Otherwise the reading's error.
std::expected<HeldRelease, UpdateError> read_held_release(const installation::InstallationRoot& root,
                                                          platform::Env& env);

// Where the files of `held` are to be checked besides their own paths: the
// backups of an unfinished apply that has moved some of them there (its
// target's manifest, once written, lists files that are all in place).
// Empty when there is no such folder.
std::string moved_aside_folder(const installation::InstallationRoot& root, const HeldRelease& held);

}  // namespace kestrune::update
