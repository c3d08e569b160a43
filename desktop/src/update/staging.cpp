#include "update/staging.h"

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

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

// In the staging directory: the names a copy is written under before it is
// moved into the prepared tree, this and a number.
constexpr std::string_view kCopyTemporaryPrefix = ".prepared-copy";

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

  platform::IoResult<void> move_into_place(const std::string& from, const std::string& to) {
    return env_.files().rename_no_replace(from, to);
  }

  std::expected<void, UpdateError> flush_changed() { return sync_directories(changed_, /*gone_ok=*/false, env_); }

 private:
  std::string root_;
  platform::Env& env_;
  CaseLookup lookup_;
  std::set<std::string> changed_;
};

struct Source {
  std::string path;
  bool downloaded = false;
};

// Where each content comes from: the first needed object with it, else the
// first local source with it.
class Sources {
 public:
  Sources(const UpdatePlan& plan, const std::vector<LocalSource>& locals) {
    for (const PlanObject& o : plan.planObjects)
      by_content_.try_emplace(content_key(o), Source{o.objectPath, true});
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
  std::string staging_dir;
};

// One file of the prepared tree in the making.
struct Step {
  const FileRecord* entry = nullptr;
  std::string path;      // as located under the prepared root when planned
  bool present = false;  // made by an earlier call
  const Source* source = nullptr;
  bool link = false;  // a second name of the downloaded object, not a copy
  // What the content work leaves for the placing: the object to give a
  // second name, or the copy written under `temporary`.
  std::unique_ptr<platform::ReadableFile> object;
  std::string temporary;
};

// Where the entry goes and where it comes from; reads only.
std::expected<Step, UpdateError> plan_step(const FileRecord& e, const Staging& staging, PreparedTree& tree,
                                           WayCheck& way) {
  if (auto joined = installation::safe_join(staging.prepared_root, e.path); !joined) {
    return std::unexpected(joined.error());
  }
  auto located = tree.locate(e.path);
  if (!located) return std::unexpected(located.error());
  // Nothing is written or read through a link planted in the tree.
  if (auto on_the_way = way.folders_to(located->path); !on_the_way) return std::unexpected(on_the_way.error());
  Step step;
  step.entry = &e;
  step.path = std::move(located->path);
  step.present = located->present;
  // Found for a file made by an earlier call too, which is checked rather
  // than made: it keeps its object's place in the plan's order.
  step.source = staging.sources.find(e);
  if (!step.present && step.source == nullptr) return std::unexpected(kContentInvalid);
  return step;
}

// The content work of one step, on any thread: a file made by an earlier
// call is checked; a downloaded object to link is opened (its content was
// verified as it was downloaded, or again when an earlier run left it);
// anything else is copied under the step's temporary name, hashed as it is
// read, so that the copy holds exactly what was checked. The copy is handed
// back open, its writeback started.
std::expected<std::unique_ptr<platform::WritableFile>, UpdateError> stage_content(Step& step, platform::Env& env) {
  const FileRecord& e = *step.entry;
  if (step.present) {
    auto matches = file_matches_entry(step.path, e.sha256, e.sizeBytes, env);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(kMismatch);
    return nullptr;
  }
  auto opened = open_if_sized(step.source->path, e.sizeBytes, env);
  if (!opened) return std::unexpected(opened.error());
  if (*opened == nullptr) return std::unexpected(kContentInvalid);
  if (step.link) {
    step.object = std::move(*opened);
    return nullptr;
  }
  platform::FileSystem& fs = env.files();
  auto target = fs.open_writable(step.temporary, platform::WriteMode::CreateNew);
  if (!target) return std::unexpected(kUnavailable);
  auto matches = copy_if_matches(**opened, **target, e.sha256, e.sizeBytes);
  if (!matches || !*matches) {
    (void)(*target)->close();
    (void)fs.remove_file(step.temporary);
    return std::unexpected(matches ? kContentInvalid : kUnavailable);
  }
  // Only a hint: the flush of the batch reports what fails.
  (void)(*target)->start_writeback();
  return std::move(*target);
}

// The step's file put in the tree, on the calling thread and in the plan's
// order: its folders made, then the object linked or the flushed copy moved
// into place without replacing anything.
std::expected<void, UpdateError> place_step(Step& step, PreparedTree& tree) {
  if (step.present) return {};
  // Found again: a folder made for a file before it may spell its way.
  auto located = tree.locate(step.entry->path);
  if (!located) return std::unexpected(located.error());
  step.path = std::move(located->path);
  if (auto parents = tree.make_parents(step.path); !parents) return parents;
  if (step.object != nullptr) {
    if (!step.object->link_to(step.path)) return std::unexpected(kUnavailable);
  } else if (!tree.move_into_place(step.temporary, step.path)) {
    return std::unexpected(kUnavailable);
  }
  // Told by the folder's spelling in the located path, as the lookup knows it.
  tree.created(step.path);
  return {};
}

// The steps' files, a batch at a time (make_flush_place): the error is the
// one a call working through the steps one by one would meet first, and
// what it leaves is what that call would leave; `stop` is the error met
// while the steps were planned, after the last of them.
std::expected<void, UpdateError> build_tree(std::vector<Step>& steps, std::optional<UpdateError> stop,
                                            const Staging& staging, PreparedTree& tree, platform::Env& env) {
  for (std::size_t begin = 0; begin < steps.size(); begin += kFilesFlushedTogether) {
    const std::span<Step> batch(steps.data() + begin, std::min(kFilesFlushedTogether, steps.size() - begin));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].temporary = platform::join_path(staging.staging_dir, std::string(kCopyTemporaryPrefix) + "-" +
                                                                        std::to_string(i) + ".tmp");
    }
    const auto failure = make_flush_place(
        batch.size(), [&](std::size_t i) { return stage_content(batch[i], env); },
        [&](std::size_t i) -> std::optional<UpdateError> {
          if (auto placed = place_step(batch[i], tree); !placed) return placed.error();
          return std::nullopt;
        });
    if (failure) {
      // What cannot be dropped now goes at the start of the next call.
      (void)remove_files_named(staging.staging_dir, kCopyTemporaryPrefix, env);
      return std::unexpected(*failure);
    }
  }
  if (stop) return std::unexpected(*stop);
  return {};
}

}  // namespace

std::expected<BackupEntry, UpdateError> update_entry_paths(const std::string& root, const std::string& backupDir,
                                                           std::string_view relativePath) {
  auto live = installation::safe_join(root, relativePath);
  if (!live) return std::unexpected(live.error());
  if (backupDir.empty()) return BackupEntry{std::string(relativePath), std::move(*live), {}};
  auto backup = installation::safe_join(backupDir, relativePath);
  if (!backup) return std::unexpected(backup.error());
  return BackupEntry{std::string(relativePath), std::move(*live), std::move(*backup)};
}

namespace {

// The collision backups of the entries standing under `top`, with their
// paths under `backup_dir`; none made when it is empty (a count). The
// session's staging folder `staging_dir` holds the tree the apply places.
std::expected<std::vector<BackupEntry>, UpdateError> find_update_backups(const std::string& top,
                                                                         const std::string& backup_dir,
                                                                         const std::string& staging_dir,
                                                                         const UpdateDiff& diff, platform::Env& env,
                                                                         MatchMemo* memo) {
  // Every path to look at, in order; `installed` is the entry the live file
  // must still match, none for a new path (any occupant counts).
  struct Candidate {
    BackupEntry entry;
    const FileRecord* installed = nullptr;
    bool counts = false;  // set by its check
  };
  std::vector<Candidate> present;
  // Each path found is checked on a few threads while the next are looked
  // for: the room for every candidate (at most a blocker and the entry for
  // a placed path, the entry for a deleted one) is taken up front, so that
  // adding one never moves those being checked.
  present.reserve(2 * (diff.newEntries.size() + diff.modifiedEntries.size()) + diff.deletedEntries.size());
  FedChecks checks([&](std::size_t i) -> std::optional<UpdateError> {
    Candidate& c = present[i];
    if (c.installed == nullptr) {
      c.counts = true;
      return std::nullopt;
    }
    auto matches = file_matches(memo, c.entry.livePath, c.installed->sha256, c.installed->sizeBytes, env);
    if (!matches) return matches.error();
    c.counts = !*matches;
    return std::nullopt;
  });
  CaseLookup lookup(env);
  // Where the apply is planned, its renames must stay on the root's volume
  // and mount, as its own judgement asks.
  WayCheck way = WayCheck::links_only(top, env);
  if (!backup_dir.empty()) {
    auto on_volume = WayCheck::on_root_volume(top, env, {backup_dir, staging_dir});
    if (!on_volume) return std::unexpected(on_volume.error());
    way = std::move(*on_volume);
  }
  // Where the apply is planned, the folders it would change are asked too:
  // a check that agreed to a change this user may not make would only have
  // the apply refuse it later.
  FolderPermissions folders(env);
  auto may_move = [&](const BackupEntry& paths, bool folder) -> std::expected<void, UpdateError> {
    if (backup_dir.empty()) return {};
    return folders.may_move(paths.livePath, folder, paths.backupPath, kUnavailable);
  };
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
    auto paths = update_entry_paths(top, backup_dir, blocker.manifestPath);
    if (!paths) return std::unexpected(paths.error());
    paths->livePath = std::move(blocker.path);
    if (auto movable = may_move(*paths, /*folder=*/false); !movable) return movable;
    present.push_back(Candidate{std::move(*paths), nullptr});
    return {};
  };
  auto look_at = [&](const FileRecord& e, const FileRecord* installed,
                     bool placed) -> std::expected<void, UpdateError> {
    auto paths = update_entry_paths(top, backup_dir, e.path);
    if (!paths) return std::unexpected(paths.error());
    auto located = lookup.locate(top, e.path);
    if (!located) {
      return std::unexpected(located.error() == LookupFailure::Ambiguous ? kContentInvalid : kUnavailable);
    }
    // A link on the way is refused as the apply refuses it; nothing is
    // read through it.
    if (placed) {
      if (auto blocked = blocking(e, located->path); !blocked) return blocked;
      if (!backup_dir.empty()) {
        if (auto put = folders.may_change_holder(located->path, kUnavailable); !put) return put;
      }
    } else if (auto on_the_way = way.folders_to(located->path); !on_the_way) {
      return std::unexpected(on_the_way.error());
    }
    if (!located->present) return {};
    const auto found = env.files().stat(located->path);
    if (!found) return {};
    // A folder is moved whole; the stat above follows a link, which is
    // moved as itself, so only a folder is looked at again.
    bool folder = false;
    if (found->kind == platform::FileKind::Directory && !backup_dir.empty()) {
      auto info = env.files().lstat(located->path);
      if (!info) return std::unexpected(kUnavailable);
      folder = info->kind == platform::FileKind::Directory;
    }
    paths->livePath = std::move(located->path);
    if (!backup_dir.empty()) {
      if (auto info = way.on_volume(paths->livePath); !info) return std::unexpected(info.error());
    }
    if (auto movable = may_move(*paths, folder); !movable) return movable;
    present.push_back(Candidate{std::move(*paths), installed});
    return {};
  };
  // A path that cannot be looked at answers before any check does.
  auto look_and_hand_over = [&](const FileRecord& e, const FileRecord* installed, bool placed) {
    auto looked = look_at(e, installed, placed);
    checks.hand_over(present.size());
    return looked;
  };
  for (const auto& e : diff.newEntries) {
    if (auto looked = look_and_hand_over(e, nullptr, true); !looked) return std::unexpected(looked.error());
  }
  for (const auto& m : diff.modifiedEntries) {
    if (auto looked = look_and_hand_over(m.current, &m.current, true); !looked) {
      return std::unexpected(looked.error());
    }
  }
  for (const auto& d : diff.deletedEntries) {
    if (auto looked = look_and_hand_over(d, &d, false); !looked) return std::unexpected(looked.error());
  }

  if (const auto failure = checks.finish()) return std::unexpected(failure->second);
  std::vector<BackupEntry> out;
  for (Candidate& c : present) {
    if (c.counts) out.push_back(std::move(c.entry));
  }
  return out;
}

}  // namespace

std::expected<std::vector<BackupEntry>, UpdateError> plan_update_backups(const installation::InstallationRoot& root,
                                                                         const SessionId& sessionId,
                                                                         const UpdateDiff& diff, platform::Env& env,
                                                                         MatchMemo* memo) {
  if (sessionId.empty() || !platform::is_absolute_path(root.path())) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  return find_update_backups(root.path(), root.session_backup(sessionId.text()),
                             root.session_staging(sessionId.text()), diff, env, memo);
}

std::expected<std::size_t, UpdateError> count_update_backups(const std::string& folder, const UpdateDiff& diff,
                                                             platform::Env& env, MatchMemo* memo) {
  if (!platform::is_absolute_path(folder)) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  auto found = find_update_backups(folder, {}, {}, diff, env, memo);
  if (!found) return std::unexpected(found.error());
  return found->size();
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
                        platform::join_path(plan.stagingDir, kPreparedDirName), plan.stagingDir};
  const std::string& prepared_root = staging.prepared_root;
  WayCheck way = WayCheck::links_only(plan.root.path(), env);
  if (auto on_the_way = way.folders_down_to(prepared_root); !on_the_way) return std::unexpected(on_the_way.error());
  PreparedTree tree(prepared_root, env);
  if (!env.files().stat(prepared_root)) {
    if (!env.files().create_directory(prepared_root)) return std::unexpected(kUnavailable);
    tree.created(prepared_root);
  }
  if (auto dropped = remove_files_named(plan.stagingDir, kCopyTemporaryPrefix, env); !dropped) return dropped;

  std::vector<Step> steps;
  steps.reserve(diff.newEntries.size() + diff.modifiedEntries.size());
  std::optional<UpdateError> stop;
  // Every path is a file of its own once placed: a prepared file may be a
  // second name of the downloaded object it comes from, which goes with
  // the session and which every later read hashes again, but only one
  // prepared file per object, the first in the plan's order whether an
  // earlier call made it or not, so that every call picks the same one.
  // Every other path of that content, and every path of an installed
  // file's content, gets a copy of its own.
  std::unordered_set<const Source*> linked;
  auto plan_entry = [&](const FileRecord& e) {
    auto step = plan_step(e, staging, tree, way);
    if (!step) {
      stop = step.error();
      return false;
    }
    const Source* source = step->source;
    step->link = staging.hard_links && source != nullptr && source->downloaded && linked.insert(source).second;
    steps.push_back(std::move(*step));
    return true;
  };
  bool planning = true;
  for (const auto& e : diff.newEntries) {
    if (planning) planning = plan_entry(e);
  }
  for (const auto& m : diff.modifiedEntries) {
    if (planning) planning = plan_entry(m.target);
  }
  if (auto built = build_tree(steps, stop, staging, tree, env); !built) return built;
  if (auto flushed = tree.flush_changed(); !flushed) return flushed;
  return write_marker(plan.marker(Marker::PayloadReady), plan.planSha256, env);
}

}  // namespace kestrune::update
