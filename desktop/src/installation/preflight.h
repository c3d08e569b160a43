// Whether a destination can take the release before anything is written:
// the parent a usable directory, an existing destination a directory, an
// interrupted installation of the same session still intact, a supported
// file system, and room for what is still to be written plus a margin.
// The preflight only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "installation/layout.h"
#include "platform/env.h"

namespace kestrune::installation {

enum class PreflightMode : std::uint8_t { Fresh, Resume };

// "FRESH" or "RESUME".
std::string_view preflight_mode_text(PreflightMode mode);

struct PreflightReport {
  PreflightMode state = PreflightMode::Fresh;
  std::uint64_t requiredBytes = 0;
  std::uint64_t reusableBytes = 0;
  std::uint64_t remainingBytes = 0;
  std::uint64_t safetyMarginBytes = 0;
  std::uint64_t availableBytes = 0;
  std::string filesystem;  // "NTFS" or "EXFAT"
  friend bool operator==(const PreflightReport&, const PreflightReport&) = default;
};

// Writes the member "state" of a report being serialised.
void serialize_preflight_mode(json::Writer& w, PreflightMode mode);
// The report as one compact JSON object, members in declaration order.
std::string serialize_preflight_report(const PreflightReport& report);

// Bytes the installation occupies on `volume`. Every path is a file of its
// own: on a volume that clones files, the further paths of a shared storage
// object share its blocks and each object counts once; elsewhere every
// entry counts, the copies too.
std::expected<std::uint64_t, InstallationError> required_bytes(const InstallationLayout& layout,
                                                               const platform::VolumeInfo& volume);

// Bytes of the plan already in the payload (a target, else its part file,
// each counted up to its entry's size), at most `cap`. Contents are not
// hashed.
std::expected<std::uint64_t, InstallationError> reusable_bytes(const InstallationLayout& layout, std::uint64_t cap,
                                                               platform::Env& env);

// One hundredth of the requirement, at least 256 MiB and at most 1 GiB.
std::uint64_t safety_margin_bytes(std::uint64_t required);

// RootInvalid when the installation would need a name or a path beyond the
// file system's limits: a component of the destination longer than a name
// may be, or a file of the release (or a part file or temporary file beside
// it) whose path in the payload or the destination would be too long.
// Reads nothing.
std::expected<void, InstallationError> check_destination_limits(const InstallationLayout& layout);

// Reads only. The destination's limits come first, before anything is
// read. The parent, where the staging root is made, and an existing
// destination, into which the payload is moved, must be folders this user
// may change (FilesystemUnavailable otherwise): a folder left to another
// account or made read-only would take the whole download and then refuse
// the commit. The volume measured is the destination's own when it exists
// (a linked folder or a mount point may lie on another volume than its
// parent), else its parent's.
std::expected<PreflightReport, InstallationError> preflight_installation_scan(const InstallationLayout& layout,
                                                                              platform::Env& env);

}  // namespace kestrune::installation
