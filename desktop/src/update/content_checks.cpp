#include "update/content_checks.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/path_components.h"
#include "update/case_lookup.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
#include "update/path_key.h"
#include "update/tree_moves.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

const UpdateError kContentInvalid = UpdateError::Kind::BaseContentInvalid;

// A file to check: where it is, or why it cannot be looked at.
struct Placed {
  std::string path;
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
};

// Every entry found under the root, in order, up to the first that cannot
// be: its error comes after the checks of the entries before it.
struct PlacedList {
  std::vector<Placed> files;
  std::optional<UpdateError> stop;
};

// `movedAside`, when given, is a folder that holds some of the entries under
// their paths instead of the root: an entry found there is checked there.
template <typename Entry>
PlacedList place_entries(const installation::InstallationRoot& root, const std::vector<const Entry*>& entries,
                         platform::Env& env, const std::string* movedAside = nullptr) {
  PlacedList out;
  out.files.reserve(entries.size());
  CaseLookup lookup(env);
  for (const Entry* e : entries) {
    auto joined = root.file(e->path);
    if (!joined) {
      out.stop = joined.error();
      break;
    }
    std::expected<LocatedPath, LookupFailure> located = std::unexpected(LookupFailure::Unreadable);
    if (movedAside != nullptr) located = lookup.locate(*movedAside, e->path);
    if (!located || !located->present) located = lookup.locate(root.path(), e->path);
    // Missing, or named twice in one folder by letter case alone: the
    // installation does not hold this file as a volume that ignores case
    // would.
    if (!located || !located->present || !env.files().stat(located->path)) {
      out.stop = kContentInvalid;
      break;
    }
    out.files.push_back(Placed{std::move(located->path), e->sha256, e->sizeBytes});
  }
  return out;
}

// Each placed file holds its content; the first failure in list order.
std::expected<void, UpdateError> check_placed(const PlacedList& placed, platform::Env& env) {
  const auto failure = first_failure(placed.files.size(), [&](std::size_t i) -> std::optional<UpdateError> {
    const Placed& f = placed.files[i];
    auto matches = file_matches_entry(f.path, f.sha256, f.sizeBytes, env);
    if (!matches) return matches.error();
    if (!*matches) return kContentInvalid;
    return std::nullopt;
  });
  if (failure) return std::unexpected(failure->second);
  if (placed.stop) return std::unexpected(*placed.stop);
  return {};
}

template <typename Entry>
std::vector<const Entry*> pointers(const std::vector<Entry>& entries) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

}  // namespace

std::expected<std::vector<LocalSource>, UpdateError> find_local_object_sources(
    const installation::InstallationRoot& installationRoot, const ResolutionSource& source, const UpdateDiff& diff,
    platform::Env& env, MatchMemo* memo) {
  const std::string& root = installationRoot.path();
  if (!platform::is_absolute_path(root)) return std::unexpected(UpdateError::Kind::ManifestInvalid);

  std::unordered_set<ContentKey, ContentKeyHash> needed;
  for (const auto& o : diff.neededObjects) needed.insert(content_key(o));
  std::vector<ContentKey> wanted;
  std::unordered_set<ContentKey, ContentKeyHash> seen;
  auto want = [&](const FileRecord& e) {
    const ContentKey key = content_key(e);
    if (!needed.contains(key) && seen.insert(key).second) wanted.push_back(key);
  };
  for (const auto& e : diff.newEntries) want(e);
  for (const auto& m : diff.modifiedEntries) want(m.target);
  std::sort(wanted.begin(), wanted.end(), [](const ContentKey& a, const ContentKey& b) {
    return a.sha256 != b.sha256 ? a.sha256 < b.sha256 : a.sizeBytes < b.sizeBytes;
  });

  // The candidates of each wanted content in the source's order, found on
  // disk first (one lookup session), then hashed one content per thread.
  std::unordered_map<ContentKey, std::vector<std::string>, ContentKeyHash> candidates;
  for (const auto& key : wanted) candidates[key];
  // Contents whose installed files were passed over for a link.
  std::unordered_set<ContentKey, ContentKeyHash> behind_links;
  CaseLookup lookup(env);
  WayCheck way = WayCheck::links_only(root, env);
  for (const FileRecord& f : source.files) {
    const auto it = candidates.find(content_key(f));
    if (it == candidates.end()) continue;
    // A file that cannot be joined or found is passed over.
    if (!installationRoot.file(f.path)) continue;
    auto located = lookup.locate(root, f.path);
    if (!located || !located->present) continue;
    // So is one that would be read through a link: nothing outside the
    // installation is taken for its content.
    auto on_the_way = way.folders_to(located->path);
    auto info = env.files().lstat(located->path);
    if (!on_the_way || !info || info->kind == platform::FileKind::Symlink) {
      const bool linked = on_the_way ? info && info->kind == platform::FileKind::Symlink
                                     : on_the_way.error() == UpdateError(InstallationError::ReparsePoint);
      if (linked) behind_links.insert(it->first);
      continue;
    }
    it->second.push_back(std::move(located->path));
  }

  std::vector<LocalSource> sources(wanted.size());
  const auto failure = first_failure(wanted.size(), [&](std::size_t i) -> std::optional<UpdateError> {
    const ContentKey& key = wanted[i];
    for (const std::string& path : candidates.at(key)) {
      auto matches = file_matches(memo, path, key.sha256, key.sizeBytes, env);
      if (matches && *matches) {
        sources[i] = LocalSource{key.sha256, key.sizeBytes, path};
        return std::nullopt;
      }
    }
    if (behind_links.contains(key)) return UpdateError(InstallationError::ReparsePoint);
    return kContentInvalid;
  });
  if (failure) return std::unexpected(failure->second);
  return sources;
}

std::expected<void, UpdateError> check_update_content(const installation::InstallationRoot& installationRoot,
                                                      const installation::InstalledManifest& base,
                                                      const installation::InstalledManifest& target,
                                                      platform::Env& env) {
  if (!platform::is_absolute_path(installationRoot.path()) || target.schemaVersion != 1) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  auto diff = compute_update_diff(base, target.files);
  if (!diff) return std::unexpected(diff.error());
  return check_update_content(installationRoot, target, *diff, env);
}

std::expected<void, UpdateError> check_update_content(const installation::InstallationRoot& installationRoot,
                                                      const installation::InstalledManifest& target,
                                                      const UpdateDiff& diff, platform::Env& env) {
  if (!platform::is_absolute_path(installationRoot.path()) || target.schemaVersion != 1) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  std::vector<const FileRecord*> changed = pointers(diff.newEntries);
  changed.reserve(diff.newEntries.size() + diff.modifiedEntries.size());
  for (const auto& m : diff.modifiedEntries) changed.push_back(&m.target);
  return check_placed(place_entries(installationRoot, changed, env), env);
}

std::expected<void, UpdateError> verify_installation_content(const installation::InstallationRoot& installationRoot,
                                                             const installation::InstalledManifest& manifest,
                                                             platform::Env& env, const std::string& movedAside) {
  if (!platform::is_absolute_path(installationRoot.path()) || manifest.schemaVersion != 1) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  const std::span<const FileRecord> files(manifest.files);
  if (auto index = index_entries_by_path(files); !index) return std::unexpected(index.error());
  return check_placed(
      place_entries(installationRoot, pointers(manifest.files), env, movedAside.empty() ? nullptr : &movedAside),
      env);
}

}  // namespace kestrune::update
