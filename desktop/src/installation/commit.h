// Committing a first installation in two phases. Preparation completes the
// payload where it lies (each further path of a shared storage object a
// copy of its own, every file present with its size, the installed manifest
// written); the commit proves the payload is what the plan says and moves it
// into the destination, the installed manifest last, so that the manifest in
// the destination always means the whole payload is there. Both phases can
// be repeated after any interruption; nothing is rolled back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "installation/layout.h"
#include "platform/env.h"

namespace kestrune::installation {

enum class CommitState : std::uint8_t {
  NotCommitted,      // the commit still has to happen
  Committed,         // this call moved the payload into place
  AlreadyCommitted,  // the destination already holds the expected installed manifest
};

InstalledManifest expected_installed_manifest(const InstallationLayout& layout, const ReleaseIdentity& identity);

// `root`'s installed manifest exists, reads back and equals the expected
// one; JournalMismatch otherwise.
std::expected<void, InstallationError> verify_installed_manifest(const InstallationRoot& root,
                                                                 const InstallationLayout& layout,
                                                                 const ReleaseIdentity& identity,
                                                                 platform::Env& env);

// When nothing is at the entry's target but its part file holds exactly its
// size in bytes with its digest, the part file is renamed onto the target
// (one attempt, never over something that appeared meanwhile). Every failure
// is ignored: a later check finds the target missing.
void promote_part_file(const InstallationLayout& layout, const PlanEntry& entry, platform::Env& env);

// `volume` is the probed volume of the destination's parent, which holds
// the payload: an unsupported volume is FilesystemUnsupported. On every
// other, the further paths of a shared object become copies of its first,
// sharing its blocks where the volume clones files.
std::expected<void, InstallationError> prepare_installation_commit(const InstallationLayout& layout,
                                                                   const ReleaseIdentity& identity,
                                                                   const platform::VolumeInfo& volume,
                                                                   platform::Env& env);

// AlreadyCommitted when the final root holds the expected installed
// manifest; otherwise NotCommitted once the journal (if any is needed)
// verifies. Changes nothing on disk.
std::expected<CommitState, InstallationError> check_commit_recovery(const InstallationLayout& layout,
                                                                    const ReleaseIdentity& identity,
                                                                    platform::Env& env);

std::expected<CommitState, InstallationError> commit_prepared_installation(const InstallationLayout& layout,
                                                                           const ReleaseIdentity& identity,
                                                                           platform::Env& env);

// After the store confirmed the installation: removes the journal and the
// staging root of the installation at `root`, only when the installed
// manifest names this session, release and manifest and the staging root
// holds nothing but the matching journal.
std::expected<void, InstallationError> remove_install_staging(const InstallationRoot& root,
                                                              const SessionId& sessionId,
                                                              const ReleaseId& releaseId,
                                                              const Sha256Digest& manifestSha256,
                                                              platform::Env& env);

}  // namespace kestrune::installation
