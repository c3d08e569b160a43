// The one definition of which relative paths a release may contain. A path
// that passes names a file strictly below the installation root on every
// platform the release may be installed on: no traversal, no metadata
// directory, no name that Windows refuses or treats as a device.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace kestrune::installation {

// The installation's own metadata directory at the root (the installed
// manifest lives there); no release path may begin with it, in any letter
// case.
inline constexpr std::string_view kMetadataDirectory = ".kestrune";

// The name under which an update keeps the previous installed manifest at
// the top of its backups, where each replaced path is kept under its own
// path: no release path may be that name, in any letter case.
inline constexpr std::string_view kPreviousManifestName = "installed-manifest.previous.json";

// The installation log, appended to in the installation root (and beside
// it): no release path may be that name either, or it would take the log's
// lines.
inline constexpr std::string_view kInstallLogName = "kestrune-install.log";

// The path's '/'-separated components, views into `path`, or
// ManifestPathInvalid. The names the installation keeps for itself (the
// metadata directory as first component, the installation log and the
// previous manifest as the whole path) are compared by the Unicode
// lower-case key by which an update finds paths on disk, so that no
// spelling of them (K or the Kelvin sign, say) reaches what they name.
std::expected<std::vector<std::string_view>, InstallationError> validate_manifest_path(std::string_view path);

// The folders a manifest path lies in, outermost first, as views into it:
// "a/b/c" gives "a" and "a/b". Cut from a path's Unicode lower-case key,
// they are the keys of the folders ('/' ends a word for the final-sigma
// rule).
std::vector<std::string_view> manifest_path_folders(std::string_view path);

// `root` with the components of a valid manifest path appended. A root that
// is not absolute (or holds a NUL) is RootInvalid. Nothing is looked up on
// disk.
std::expected<std::string, InstallationError> safe_join(std::string_view root, std::string_view relative);

}  // namespace kestrune::installation
