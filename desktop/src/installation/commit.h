// Committing a first installation in two phases. Preparation completes the
// payload where it lies (paths sharing one storage object filled by hard
// link or copy, every file present with its size, the installed manifest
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
#include "installation/install_io.h"
#include "installation/installed_manifest.h"
#include "installation/layout.h"

namespace kestrune::installation {

enum class CommitState : std::uint8_t {
  NotCommitted,      // the commit still has to happen
  Committed,         // this call moved the payload into place
  AlreadyCommitted,  // the destination already holds the expected installed manifest
};

InstalledManifest expected_installed_manifest(const InstallationLayout& layout,
                                              const InstallIdentity& identity);

// `root`'s installed manifest exists, reads back and equals the expected
// one; JournalMismatch otherwise.
std::expected<void, InstallationError> verify_installed_manifest(
    const std::string& root, const InstallationLayout& layout, const InstallIdentity& identity,
    const InstallIo& io = system_io());

// When nothing is at `target` but its part file holds exactly `size` bytes
// with the digest `sha256`, the part file is renamed onto the target (one
// attempt, never over something that appeared meanwhile). Every failure is
// ignored: a later check finds the target missing.
void promote_part_file(const std::string& target, std::uint64_t size, const std::string& sha256,
                       const InstallIo& io = system_io());

// `filesystem` is the class name of the destination's volume ("NTFS" links
// shared paths, "EXFAT" copies them).
std::expected<void, InstallationError> prepare_installation_commit(
    const InstallationLayout& layout, const InstallIdentity& identity, std::string_view filesystem,
    const InstallIo& io = system_io());

// AlreadyCommitted when the final root holds the expected installed
// manifest; otherwise NotCommitted once the journal (if any is needed)
// verifies. Changes nothing on disk.
std::expected<CommitState, InstallationError> check_commit_recovery(
    const InstallationLayout& layout, const InstallIdentity& identity,
    const InstallIo& io = system_io());

std::expected<CommitState, InstallationError> commit_prepared_installation(
    const InstallationLayout& layout, const InstallIdentity& identity,
    const InstallIo& io = system_io());

// Moves every entry of `source` into `destination` (created when missing),
// replacing same-named files; files of the destination that the source does
// not hold stay. Each file moves by one atomic rename, or by an atomic copy
// when renames keep failing (another volume). Where a directory is expected,
// a link in the destination is ReparsePoint and anything else RootInvalid:
// nothing is written through a link. A `.kestrune` entry moves after its
// siblings and `installed-manifest.json` after its siblings, with each
// destination directory flushed before.
std::expected<void, InstallationError> move_tree(const std::string& source,
                                                 const std::string& destination,
                                                 const InstallIo& io = system_io());

// After the store confirmed the installation: removes the journal and the
// staging root of the installation at `root`, only when the installed
// manifest names this session, release and manifest and the staging root
// holds nothing but the matching journal.
std::expected<void, InstallationError> remove_install_staging(const std::string& root,
                                                              std::string_view sessionId,
                                                              std::string_view releaseId,
                                                              std::string_view manifestSha256,
                                                              const InstallIo& io = system_io());

}  // namespace kestrune::installation
