// The folder an installation lives in, spelt one way, and every place of the
// installation's own files: the folder that holds it, a first installation's
// staging root beside it, the metadata folder and its files, an update
// session's staging and backup folders, and a release's files below it.
// Made once where a root enters (a command's destination, a stored record or
// plan), then handed on, so that no module splits and joins the root's text
// again.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kestrune::installation {

inline constexpr std::string_view kStagingPrefix = ".kestrune-staging-";
inline constexpr std::string_view kUpdateStagingName = "update-staging";
inline constexpr std::string_view kUpdateBackupsName = "update-backups";

class InstallationRoot {
 public:
  // No root yet: a record's place before it is filled.
  InstallationRoot() = default;
  // A root as a stored record or plan names it: a trailing '/' dropped, so
  // that the paths joined onto it are spelt one way only.
  explicit InstallationRoot(std::string_view root);

  // A destination as a command gives it: repeated '/', "." components and a
  // trailing '/' dropped. None when a component is "..".
  static std::optional<InstallationRoot> normalised(std::string_view destination);

  const std::string& path() const { return path_; }

  // An absolute path without NUL whose last component names a folder (not
  // ".."): a root an installation can be made in.
  bool names_a_folder() const;
  // No component longer than `maxNameBytes`.
  bool names_fit(std::size_t maxNameBytes) const;
  // The folder that holds the root; none for "/" and "".
  std::optional<std::string> parent() const;
  // A first installation's staging root: beside the root, in its parent,
  // named ".kestrune-staging-" + the session id. None without a parent.
  std::optional<std::string> first_install_staging(std::string_view sessionId) const;
  // A release file's place below the root: the manifest path checked, then
  // joined (RootInvalid for a root that is not absolute).
  std::expected<std::string, InstallationError> file(std::string_view relative) const;

  // R/.kestrune: the installation's own metadata folder.
  std::string metadata_folder() const;

  // R/.kestrune/name: a file or folder of the installation's own metadata.
  std::string metadata(std::string_view name) const;
  // R/.kestrune/installed-manifest.json.
  std::string installed_manifest() const;
  // R/.kestrune/update-staging and R/.kestrune/update-backups.
  std::string update_staging() const;
  std::string update_backups() const;
  // An update session's folders below those (the id as it stands).
  std::string session_staging(std::string_view sessionId) const;
  std::string session_backup(std::string_view sessionId) const;

  friend bool operator==(const InstallationRoot&, const InstallationRoot&) = default;

 private:
  std::string path_;
};

}  // namespace kestrune::installation
