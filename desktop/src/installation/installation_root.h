// The folder an installation lives in, spelt one way, and every place of the
// installation's own files below it: the metadata folder and its files, and
// an update session's staging and backup folders. Made once where a root
// enters (a command's destination, a stored record or plan), then handed on,
// so that no module splits and joins the root's text again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::installation {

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
