/*
 * Decides from a layout and the machine's answers whether an installation can go ahead, and ends
 * in either a report or an InstallationError. The scan runs from cheap to costly: limits worked
 * out from the layout alone, then the folders, then the journal if a staging root exists, then the
 * volume. The volume's answer settles the requirement, which in turn caps the reusable bytes and
 * sets the margin; what remains plus that margin is held against the free space. Nothing is kept
 * between calls, and the JSON functions work on a finished report.
 */
#include "installation/preflight.h"

#include <algorithm>
#include <unordered_set>

#include "common/text.h"
#include "installation/install_journal.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"
#include "platform/path_limits.h"

namespace kestrune::installation {
namespace {

constexpr std::uint64_t kMinimumMargin = 268'435'456;    // 256 MiB
constexpr std::uint64_t kMaximumMargin = 1'073'741'824;  // 1 GiB

// The longest path, relative to the payload or to the final root, that the
// installation writes for its files: each file and its part file (at most
// five bytes longer: a part file's name that would pass the name limit is
// shortened), a temporary copy beside it, and the documents of the metadata
// directory with their temporary files.
std::size_t longest_relative_path(const InstallationLayout& layout) {
  constexpr std::size_t kPartSuffix = 5;      // ".part"
  constexpr std::size_t kTemporaryName = 50;  // ".kestrune-" + UUID + ".tmp"
  // The starting value holds even for a layout without entries, because the metadata documents are
  // written for every installation.
  std::size_t longest = std::max(kMetadataDirectory.size() + 1 + kTemporaryName, kInstallLogName.size());
  for (const PlanEntry& e : layout.entries) {
    // Subtracting the last name leaves the folder with its trailing slash. For "copy/a.bin" that
    // is 10 - 5 = 5, so the candidates are 10 + 5 = 15 for the part file and 5 + 50 = 55 for a
    // temporary copy: with short names the temporary copy decides.
    const std::size_t folder = e.path.size() - platform::last_component(e.path).value_or("").size();
    longest = std::max({longest, e.path.size() + kPartSuffix, folder + kTemporaryName});
  }
  return longest;
}

}  // namespace

std::expected<void, InstallationError> check_destination_limits(const InstallationLayout& layout) {
  const auto invalid = std::unexpected(InstallationError::RootInvalid);
  if (!layout.root.names_fit(platform::kMaxNameBytes)) return invalid;
  // The staging root lies beside the destination and is not one of its components, so names_fit
  // has not covered its name.
  if (const auto staging = platform::last_component(layout.stagingRoot);
      !staging || staging->size() > platform::kMaxNameBytes) {
    return invalid;
  }
  const std::size_t payload = layout.stagingRoot.size() + 1 + kPayloadName.size();
  // Files are first written below the payload and end up below the destination, so the longer of
  // the two roots decides. A short destination name makes it the payload, a long one the
  // destination.
  const std::size_t root = std::max(payload, layout.root.path().size());
  if (root + 1 + longest_relative_path(layout) > platform::kMaxPathBytes) return invalid;
  return {};
}

std::string_view preflight_mode_text(PreflightMode mode) {
  return mode == PreflightMode::Resume ? "RESUME" : "FRESH";
}

// Writes a key and its value only, so the caller must have an object open.
void serialize_preflight_mode(json::Writer& w, PreflightMode mode) {
  w.key("state").string(preflight_mode_text(mode));
}

std::string serialize_preflight_report(const PreflightReport& report) {
  json::Writer w;
  w.begin_object();
  serialize_preflight_mode(w, report.state);
  w.key("requiredBytes").u64(report.requiredBytes);
  w.key("reusableBytes").u64(report.reusableBytes);
  w.key("remainingBytes").u64(report.remainingBytes);
  w.key("safetyMarginBytes").u64(report.safetyMarginBytes);
  w.key("availableBytes").u64(report.availableBytes);
  w.key("filesystem").string(report.filesystem);
  w.end_object();
  return w.take();
}

std::expected<std::uint64_t, InstallationError> required_bytes(const InstallationLayout& layout,
                                                               const platform::VolumeInfo& volume) {
  if (!volume.clones) return layout.totalBytes;
  std::unordered_set<std::string_view> seen;
  seen.reserve(layout.entries.size());
  std::uint64_t total = 0;
  for (const PlanEntry& e : layout.entries) {
    // Only the first entry of an object adds its size: paths of 1,000, 1,000 and 500 bytes, the
    // first two sharing an object, give 1,500.
    if (!seen.insert(e.storageObjectId.text()).second) continue;
    // A wrapped sum would look like a small requirement and pass the space check.
    if (__builtin_add_overflow(total, e.sizeBytes, &total)) {
      return std::unexpected(InstallationError::SizeOverflow);
    }
  }
  return total;
}

std::expected<std::uint64_t, InstallationError> reusable_bytes(const InstallationLayout& layout, std::uint64_t cap,
                                                               platform::Env& env) {
  std::uint64_t total = 0;
  for (const PlanEntry& e : layout.entries) {
    std::string considered = entry_target(layout, e);
    if (!env.files().stat(considered)) {
      considered = entry_part(layout, e);
      if (!env.files().stat(considered)) continue;
    }
    // Presence was decided by stat, but the entry itself is judged by lstat, so that a link is
    // refused instead of being counted with the size of whatever it points to.
    const auto info = env.files().lstat(considered);
    if (!info) return std::unexpected(InstallationError::FilesystemUnavailable);
    if (info->kind == platform::FileKind::Directory || info->kind == platform::FileKind::Symlink) {
      return std::unexpected(InstallationError::RootInvalid);
    }
    // A part file of 700 bytes for an entry of 500 counts 500.
    if (__builtin_add_overflow(total, std::min(e.sizeBytes, info->size), &total)) {
      return std::unexpected(InstallationError::SizeOverflow);
    }
  }
  // On a cloning volume the payload may hold both paths of a shared object while the requirement
  // counts it once: 2,500 bytes found against 1,500 required are reported as 1,500.
  return std::min(total, cap);
}

std::uint64_t safety_margin_bytes(std::uint64_t required) {
  // The lower bound holds up to a requirement of 26,843,545,699 bytes, and the upper one takes
  // over from 100 GiB.
  return std::min(std::max(required / 100, kMinimumMargin), kMaximumMargin);
}

std::expected<PreflightReport, InstallationError> preflight_installation_scan(const InstallationLayout& layout,
                                                                              platform::Env& env) {
  const auto parent = layout.root.parent();
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  if (auto fits = check_destination_limits(layout); !fits) return std::unexpected(fits.error());
  // lstat refuses a parent that is a link, whereas the destination below is looked up with stat
  // and may be a linked folder.
  const auto parent_info = env.files().lstat(*parent);
  if (!parent_info) return std::unexpected(InstallationError::FilesystemUnavailable);
  if (parent_info->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  const auto root = env.files().stat(layout.root.path());
  if (root && root->kind != platform::FileKind::Directory) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  if (!env.files().check_folder_writable(*parent) ||
      (root && !env.files().check_folder_writable(layout.root.path()))) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }

  PreflightMode mode = PreflightMode::Fresh;
  if (env.files().stat(layout.stagingRoot)) {
    // A staging root is resumed only if its journal verifies; otherwise the journal's own error is
    // passed on and no space is measured.
    if (auto verified = verify_journal(layout, env); !verified) {
      return std::unexpected(verified.error());
    }
    mode = PreflightMode::Resume;
  }

  // The files end up on the destination's volume. An existing destination
  // may be a linked folder or a mount point on a volume other than its
  // parent's, so it is probed itself; a new one will be made in its parent.
  const auto volume = env.probe_volume(root ? layout.root.path() : *parent);
  if (!volume) return std::unexpected(volume.error());
  if (volume->support == platform::VolumeSupport::Unsupported) {
    return std::unexpected(InstallationError::FilesystemUnsupported);
  }
  const auto required = required_bytes(layout, *volume);
  if (!required) return std::unexpected(required.error());
  const auto reusable = reusable_bytes(layout, *required, env);
  if (!reusable) return std::unexpected(reusable.error());
  const std::uint64_t margin = safety_margin_bytes(*required);
  // A complete payload leaves 0, and then only the margin has to be free.
  const std::uint64_t remaining = *required > *reusable ? *required - *reusable : 0;
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(margin, remaining, &needed)) {
    return std::unexpected(InstallationError::SizeOverflow);
  }
  // Free space exactly equal to the need is enough.
  if (volume->availableBytes < needed) {
    return std::unexpected(InstallationError::DiskSpaceInsufficient);
  }
  // The values follow the declaration order of PreflightReport. Five neighbours share one integer
  // type, so swapping two of them would still compile.
  return PreflightReport{mode,
                         *required,
                         *reusable,
                         remaining,
                         margin,
                         volume->availableBytes,
                         text::ascii_uppercase(volume->filesystem)};
}

}  // namespace kestrune::installation
