// Whether files on disk hold the contents a manifest promises: installed
// files from which the target's already-installed contents can be taken,
// the changed files of an applied update, and a whole installation. Every
// manifest path is joined under the root by the manifest path rules and
// found there by its key (case_lookup.h). Nothing here writes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/errors.h"
#include "installation/installation_root.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "update/base_evidence.h"
#include "update/match_memo.h"
#include "update/update_diff.h"

namespace kestrune::update {

// An installed file that holds a content the target needs and will not
// download.
struct LocalSource {
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  std::string path;  // absolute, as found on disk
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// One intact installed file per content that the target's new and modified
// entries need and the diff does not download, sorted by digest then size;
// the first intact one in the source's order. A file that is a link or lies
// behind one is passed over: nothing outside the installation is taken. A
// content with none: UPDATE_BASE_CONTENT_INVALID, or
// INSTALLATION_REPARSE_POINT_REJECTED when links kept its copies out. A
// root that is not absolute: UPDATE_MANIFEST_INVALID. The files read go
// through `memo` when given.
std::expected<std::vector<LocalSource>, UpdateError> find_local_object_sources(
    const installation::InstallationRoot& installationRoot, const ResolutionSource& source, const UpdateDiff& diff,
    platform::Env& env, MatchMemo* memo = nullptr);

// The new and modified files of `target` against `base` are in place with
// their content; unchanged and deleted paths are not looked at.
std::expected<void, UpdateError> check_update_content(const installation::InstallationRoot& installationRoot,
                                                      const installation::InstalledManifest& base,
                                                      const installation::InstalledManifest& target,
                                                      platform::Env& env);

// The same, with the diff from `base` to `target` already computed.
std::expected<void, UpdateError> check_update_content(const installation::InstallationRoot& installationRoot,
                                                      const installation::InstalledManifest& target,
                                                      const UpdateDiff& diff, platform::Env& env);

// Every file of the manifest is in place with its content; other files in
// the folder are not looked at. `movedAside`, when not empty, is the backups
// folder of an apply that set the manifest aside and stopped: it moved
// every file it replaces or removes there first, so a file found there is
// checked there, and every other one in place.
std::expected<void, UpdateError> verify_installation_content(const installation::InstallationRoot& installationRoot,
                                                             const installation::InstalledManifest& manifest,
                                                             platform::Env& env,
                                                             const std::string& movedAside = {});

}  // namespace kestrune::update
