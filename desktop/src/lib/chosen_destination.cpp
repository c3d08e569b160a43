/*
 * Turns the chosen folder into an installation root and tells whether another installation already
 * sits there, judged by the release that can be read from it.
 */
#include "lib/chosen_destination.h"

namespace kestrune::lib {

JobResult<installation::InstallationRoot> installation_root_of(std::string_view destination) {
  auto root = installation::InstallationRoot::normalised(destination);
  if (!root) return std::unexpected(InstallationError::RootInvalid);
  return std::move(*root);
}

std::optional<update::HeldRelease> other_installation_at(const installation::InstallationLayout& layout,
                                                         const download_api::ResolvedDownload& resolution,
                                                         platform::Env& env) {
  auto held = update::read_held_release(layout.root, env);
  // The read error is not passed on: the caller sees the same none as for a folder without an
  // installation.
  if (!held) return std::nullopt;
  const installation::InstalledManifest& m = held->manifest;
  const bool this_one = m.sessionId == layout.sessionId && m.releaseId == resolution.releaseId &&
                        m.manifestSha256 == resolution.manifestSha256;
  // A full match still counts as another installation while its manifest is set aside.
  if (this_one && !held->manifestSetAside) return std::nullopt;
  return std::move(*held);
}

}  // namespace kestrune::lib
