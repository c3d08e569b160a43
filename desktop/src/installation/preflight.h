// Whether a destination can take the release before anything is written:
// the parent a usable directory, an existing destination a directory, an
// interrupted installation of the same session still intact, a supported
// file system, and room for what is still to be written plus a margin.
// The preflight only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "installation/install_io.h"
#include "installation/layout.h"
#include "platform/volume_probe.h"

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

// Bytes the installation occupies: on "EXFAT" every entry (shared objects are
// copied), otherwise every distinct storage object once (hard links).
std::expected<std::uint64_t, InstallationError> required_bytes(const InstallationLayout& layout,
                                                               std::string_view filesystem);

// Bytes of the plan already in the payload (a target, else its part file,
// each counted up to its entry's size), at most `cap`. Contents are not
// hashed.
std::expected<std::uint64_t, InstallationError> reusable_bytes(std::span<const PlanEntry> entries,
                                                               std::uint64_t cap,
                                                               const InstallIo& io = system_io());

// One hundredth of the requirement, at least 256 MiB and at most 1 GiB.
std::uint64_t safety_margin_bytes(std::uint64_t required);

std::expected<PreflightReport, InstallationError> preflight_installation_scan(
    const InstallationLayout& layout, const platform::VolumeProbe& probe,
    const InstallIo& io = system_io());

}  // namespace kestrune::installation
