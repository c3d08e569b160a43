#include "update/staging.h"

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/uuid.h"
#include "installation/manifest_path.h"
#include "platform/path_components.h"
#include "update/case_lookup.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
#include "update/path_key.h"
#include "update/session_files.h"
#include "update/tree_moves.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kContentInvalid = UpdateError::Kind::BaseContentInvalid;

// In the staging directory: where a copy is written before it is moved
// into the prepared tree.
constexpr std::string_view kCopyTemporaryName = ".prepared-copy.tmp";

// The prepared tree under construction: where things are, which folders
// changed (flushed before the marker), and the lookups by key.
class PreparedTree {
 public:
  PreparedTree(std::string root, platform::Env& env) : root_(std::move(root)), env_(env), lookup_(env) {}

  std::expected<LocatedPath, UpdateError> locate(std::string_view relative) {
    auto located = lookup_.locate(root_, relative);
    if (!located) {
      return std::unexpected(located.error() == LookupFailure::Ambiguous ? kMismatch : kUnavailable);
    }
    return std::move(*located);
  }

  // Creates the missing folders on the way to `path` (a path below the
  // root, as located), with the spelling it has. The folders are found by
  // their components below the root, whatever way either path is spelt.
  std::expected<void, UpdateError> make_parents(const std::string& path) {
    const auto below = platform::components_below(root_, path);
    if (!below) return std::unexpected(UpdateError::Kind::ManifestInvalid);
    std::string current = root_;
    for (std::size_t i = 0; i + 1 < below->size(); ++i) {
      const std::string next = platform::join_path(current, (*below)[i]);
      if (!env_.files().stat(next)) {
        if (!env_.files().create_directory(next)) return std::unexpected(kUnavailable);
        created(next);
      }
      current = next;
    }
    return {};
  }

  // An entry made at `path`.
  void created(const std::string& path) {
    lookup_.created(path);
    changed_.insert(platform::containing_directory(path));
  }

  std::expected<void, UpdateError> flush_changed() {
    for (const auto& folder : changed_) {
      if (!env_.files().sync_directory(folder)) return std::unexpected(kUnavailable);
    }
    return {};
  }

 private:
  std::string root_;
  platform::Env& env_;
  CaseLookup lookup_;
  std::set<std::string> changed_;
};

// A copy of the checked source, made whole under the session's one
// temporary name (what a crash left there is dropped first), checked, and
// moved into place without replacing anything. The temporary file lies in
// the staging directory, whose names are all the session's own, so the
// prepared tree holds nothing but target files.
std::expected<void, UpdateError> place_copy(platform::ReadableFile& source, const FileRecord& entry,
                                            const std::string& prepared, const std::string& temporary,
                                            platform::Env& env) {
  platform::FileSystem& fs = env.files();
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
    return std::unexpected(kUnavailable);
  }
  auto copied = [&]() -> std::expected<void, UpdateError> {
    auto target = fs.open_writable(temporary, platform::WriteMode::CreateNew);
    if (!target || !source.copy_to(**target) || !(*target)->sync() || !(*target)->close()) {
      return std::unexpected(kUnavailable);
    }
    // The source may have changed since it was checked.
    auto matches = file_matches_entry(temporary, entry.sha256, entry.sizeBytes, env);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(kContentInvalid);
    if (!fs.rename_no_replace(temporary, prepared)) return std::unexpected(kUnavailable);
    return {};
  }();
  if (!copied) (void)fs.remove_file(temporary);
  return copied;
}

struct Source {
  std::string path;
  bool downloaded = false;
};

// Where each content comes from: the first needed object with it, else the
// first local source with it.
class Sources {
 public:
  Sources(const UpdatePlan& plan, const std::vector<LocalSource>& locals) {
    for (const PlanObject& o : plan.planObjects) by_content_.try_emplace(content_key(o), Source{o.objectPath, true});
    for (const LocalSource& l : locals) by_content_.try_emplace(content_key(l), Source{l.path, false});
  }
  const Source* find(const FileRecord& e) const {
    const auto it = by_content_.find(content_key(e));
    return it == by_content_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<ContentKey, Source, ContentKeyHash> by_content_;
};

struct Staging {
  const Sources& sources;
  bool hard_links = false;
  std::string prepared_root;
  std::string copy_temporary;
};

std::expected<void, UpdateError> prepare_entry(const FileRecord& e, const Staging& staging, PreparedTree& tree,
                                               WayCheck& way, platform::Env& env) {
  if (auto joined = installation::safe_join(staging.prepared_root, e.path); !joined) {
    return std::unexpected(joined.error());
  }
  auto located = tree.locate(e.path);
  if (!located) return std::unexpected(located.error());
  // Nothing is written or read through a link planted in the tree.
  if (auto on_the_way = way.folders_to(located->path); !on_the_way) return std::unexpected(on_the_way.error());
  if (located->present) {
    // Made by an earlier call: kept when it is right.
    auto matches = file_matches_entry(located->path, e.sha256, e.sizeBytes, env);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(kMismatch);
    return {};
  }
  const Source* source = staging.sources.find(e);
  if (source == nullptr) return std::unexpected(kContentInvalid);
  auto opened = open_if_matches(source->path, e.sha256, e.sizeBytes, env);
  if (!opened) return std::unexpected(opened.error());
  if (*opened == nullptr) return std::unexpected(kContentInvalid);
  if (auto parents = tree.make_parents(located->path); !parents) return parents;

  if (staging.hard_links && source->downloaded) {
    if (!(**opened).link_to(located->path)) return std::unexpected(kUnavailable);
  } else if (auto copied = place_copy(**opened, e, located->path, staging.copy_temporary, env); !copied) {
    return copied;
  }
  // Told by the folder's spelling in the located path, as the lookup knows it.
  tree.created(located->path);
  return {};
}

}  // namespace

std::expected<BackupEntry, UpdateError> update_entry_paths(const std::string& root, const std::string& backupDir,
                                                           std::string_view relativePath) {
  auto live = installation::safe_join(root, relativePath);
  if (!live) return std::unexpected(live.error());
  auto backup = installation::safe_join(backupDir, relativePath);
  if (!backup) return std::unexpected(backup.error());
  return BackupEntry{std::string(relativePath), std::move(*live), std::move(*backup)};
}

std::expected<std::vector<BackupEntry>, UpdateError> plan_update_backups(const std::string& root,
                                                                         std::string_view sessionId,
                                                                         const UpdateDiff& diff,
                                                                         platform::Env& env) {
  if (!uuid::is_v4_text(sessionId) || !platform::is_absolute_path(root)) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  const std::string backup_dir = session_backup_dir(root, sessionId);

  // Every path to look at, in order; `installed` is the entry the live file
  // must still match, none for a new path (any occupant counts).
  struct Candidate {
    BackupEntry entry;
    const FileRecord* installed = nullptr;
  };
  std::vector<Candidate> present;
  const std::string top = trimmed_root(root);
  CaseLookup lookup(env);
  WayCheck way = WayCheck::links_only(top, env);
  // Entries in the way of a placed path's folder count once each; a
  // deleted path in the way is counted as one.
  std::unordered_set<std::string> in_the_way_keys;
  for (const auto& d : diff.deletedEntries) in_the_way_keys.insert(path_key(d.path));
  auto blocking = [&](const FileRecord& e, const std::string& live) -> std::expected<void, UpdateError> {
    auto in_the_way = way.folders_to(live);
    if (!in_the_way) return std::unexpected(in_the_way.error());
    if (!*in_the_way) return {};
    Blocker blocker = blocker_at(way, e.path, std::move(**in_the_way));
    if (!in_the_way_keys.insert(path_key(blocker.manifestPath)).second) return {};
    auto paths = update_entry_paths(root, backup_dir, blocker.manifestPath);
    if (!paths) return std::unexpected(paths.error());
    paths->livePath = std::move(blocker.path);
    present.push_back(Candidate{std::move(*paths), nullptr});
    return {};
  };
  auto look_at = [&](const FileRecord& e, const FileRecord* installed, bool placed) -> std::expected<void, UpdateError> {
    auto paths = update_entry_paths(root, backup_dir, e.path);
    if (!paths) return std::unexpected(paths.error());
    auto located = lookup.locate(top, e.path);
    if (!located) {
      return std::unexpected(located.error() == LookupFailure::Ambiguous ? kContentInvalid : kUnavailable);
    }
    // A link on the way is refused as the apply refuses it; nothing is
    // read through it.
    if (placed) {
      if (auto blocked = blocking(e, located->path); !blocked) return blocked;
    } else if (auto on_the_way = way.folders_to(located->path); !on_the_way) {
      return std::unexpected(on_the_way.error());
    }
    if (!located->present || !env.files().stat(located->path)) return {};
    paths->livePath = std::move(located->path);
    present.push_back(Candidate{std::move(*paths), installed});
    return {};
  };
  for (const auto& e : diff.newEntries) {
    if (auto looked = look_at(e, nullptr, true); !looked) return std::unexpected(looked.error());
  }
  for (const auto& m : diff.modifiedEntries) {
    if (auto looked = look_at(m.current, &m.current, true); !looked) return std::unexpected(looked.error());
  }
  for (const auto& d : diff.deletedEntries) {
    if (auto looked = look_at(d, &d, false); !looked) return std::unexpected(looked.error());
  }

  std::vector<bool> counts(present.size(), false);
  const auto failure = first_failure(present.size(), [&](std::size_t i) -> std::optional<UpdateError> {
    const Candidate& c = present[i];
    if (c.installed == nullptr) {
      counts[i] = true;
      return std::nullopt;
    }
    auto matches = file_matches_entry(c.entry.livePath, c.installed->sha256, c.installed->sizeBytes, env);
    if (!matches) return matches.error();
    counts[i] = !*matches;
    return std::nullopt;
  });
  if (failure) return std::unexpected(failure->second);
  std::vector<BackupEntry> out;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (counts[i]) out.push_back(std::move(present[i].entry));
  }
  return out;
}

std::expected<void, UpdateError> mark_payload_ready(const UpdatePlan& plan, const UpdateDiff& diff,
                                                    const std::vector<LocalSource>& localSources,
                                                    const platform::VolumeInfo& volume, platform::Env& env) {
  if (auto journal = verify_update_journal(plan, env); !journal) return journal;
  // Not prepared again under the folders a rollback left.
  if (auto fresh = check_not_rolled_back(plan, env); !fresh) return fresh;
  if (volume.support == platform::VolumeSupport::Unsupported) {
    return std::unexpected(InstallationError::FilesystemUnsupported);
  }
  const Sources sources(plan, localSources);
  const Staging staging{sources, volume.support == platform::VolumeSupport::HardLinks,
                        platform::join_path(plan.stagingDir, kPreparedDirName),
                        platform::join_path(plan.stagingDir, kCopyTemporaryName)};
  const std::string& prepared_root = staging.prepared_root;
  WayCheck way = WayCheck::links_only(trimmed_root(plan.installationRoot), env);
  if (auto on_the_way = way.folders_down_to(prepared_root); !on_the_way) return std::unexpected(on_the_way.error());
  PreparedTree tree(prepared_root, env);
  if (!env.files().stat(prepared_root)) {
    if (!env.files().create_directory(prepared_root)) return std::unexpected(kUnavailable);
    tree.created(prepared_root);
  }

  for (const auto& e : diff.newEntries) {
    if (auto done = prepare_entry(e, staging, tree, way, env); !done) return done;
  }
  for (const auto& m : diff.modifiedEntries) {
    if (auto done = prepare_entry(m.target, staging, tree, way, env); !done) return done;
  }
  if (auto flushed = tree.flush_changed(); !flushed) return flushed;
  return write_marker(marker_path(plan, Marker::PayloadReady), plan.planSha256, env);
}

}  // namespace kestrune::update
