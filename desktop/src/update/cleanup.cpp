#include "update/cleanup.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "common/text.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/apply.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
#include "update/path_key.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/tree_moves.h"
#include "update/update_journal.h"
#include "update/update_plan.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

using platform::FileKind;

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;

// Component by component: '/' orders below every byte a name can hold.
bool components_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto ux = static_cast<unsigned char>(x == '/' ? '\0' : x);
    const auto uy = static_cast<unsigned char>(y == '/' ? '\0' : y);
    return ux < uy;
  });
}

std::expected<void, UpdateError> check_root(const installation::InstallationRoot& root, const SessionId& sessionId,
                                            platform::Env& env) {
  if (!platform::is_absolute_path(root.path()) || sessionId.empty()) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  auto info = env.files().stat(root.path());
  if (!info || info->kind != FileKind::Directory) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  return {};
}

// Where a walk or a removal stopped: the entry it could not look at or take
// away (or the folder it could not list), and the system's answer.
struct Stuck {
  std::string path;
  platform::IoError error;
};

// What a removal of a folder's entries needs of it: reading, writing and
// searching it.
constexpr std::uint32_t kOwnerBits = 0700;

// Gives the owner of `folder`, a folder of a tree being removed, the bits a
// removal of its entries needs when they are missing: the user's read-only
// folder that an apply moved into its backups as it stood, say. True when
// the folder has them now (another thread of the removal may have given
// them already); false for an entry that is no folder, and when the system
// refuses the change (a folder of another account's). The user's folders in
// the tree `tree` may be shared with other accounts: no link one of them
// puts in place of a folder, the tree's own included, is followed.
bool open_up(platform::FileSystem& fs, const std::string& tree, const std::string& folder) {
  auto info = fs.lstat(folder);
  if (!info || info->kind != FileKind::Directory) return false;
  if ((info->mode & kOwnerBits) == kOwnerBits) return true;
  return fs.set_mode(platform::containing_directory(tree), folder, (info->mode & 07777) | kOwnerBits).has_value();
}

// `call` on `folder` or an entry of it, tried once more after open_up when
// the system refused it this user. `folder` lies inside the tree being
// removed, never above it: what holds the tree is not the clean-up's to
// change.
template <typename Call>
auto in_own_folder(platform::FileSystem& fs, const std::string& tree, const std::string& folder, Call call)
    -> decltype(call()) {
  auto result = call();
  if (result || !result.error().permission_denied() || !open_up(fs, tree, folder)) return result;
  return call();
}

// The paths, relative to `dir`, of every entry below it that is not a
// folder (links included, never followed), sorted component by component.
// A removal (`opening`) opens up a folder of the tree that it may not list
// or look into.
std::expected<std::vector<std::string>, Stuck> walk_tree(const std::string& dir, platform::FileSystem& fs,
                                                         bool opening) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};  // folders to list, relative to dir
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    const std::string at = folder.empty() ? dir : platform::join_path(dir, folder);
    const auto list = [&] { return fs.list_directory(at); };
    auto names = opening ? in_own_folder(fs, dir, at, list) : list();
    if (!names) return std::unexpected(Stuck{at, std::move(names.error())});
    for (const auto& name : *names) {
      std::string relative = folder.empty() ? name : platform::join_path(folder, name);
      const std::string path = platform::join_path(dir, relative);
      const auto look = [&] { return fs.lstat(path); };
      auto info = opening ? in_own_folder(fs, dir, at, look) : look();
      if (!info) return std::unexpected(Stuck{path, std::move(info.error())});
      // A link is an entry like a file: listed, never followed.
      if (info->kind == FileKind::Directory) {
        stack.push_back(std::move(relative));
      } else {
        out.push_back(std::move(relative));
      }
    }
  }
  std::sort(out.begin(), out.end(), components_less);
  return out;
}

// The folders a removal of the files below `dir` left, `dir` included,
// deepest first; an entry that took a folder's place since (a link
// included) goes as itself, never followed.
std::expected<void, Stuck> remove_folders(const std::string& dir, platform::FileSystem& fs) {
  struct Step {
    std::string path;
    bool listed = false;
  };
  std::vector<Step> stack{{dir}};
  while (!stack.empty()) {
    const std::string path = stack.back().path;  // the reference dangles once the stack grows
    const bool listed = stack.back().listed;
    // The tree's own parent is never opened up.
    const auto own = [&](auto call) {
      return path == dir ? call() : in_own_folder(fs, dir, platform::containing_directory(path), call);
    };
    if (listed) {
      if (auto removed = own([&] { return fs.remove_directory(path); }); !removed && !removed.error().not_found()) {
        return std::unexpected(Stuck{path, std::move(removed.error())});
      }
      stack.pop_back();
      continue;
    }
    auto info = own([&] { return fs.lstat(path); });
    if (!info) {
      if (!info.error().not_found()) return std::unexpected(Stuck{path, std::move(info.error())});
      stack.pop_back();
      continue;
    }
    if (info->kind != FileKind::Directory) {
      if (auto removed = own([&] { return fs.remove_file(path); }); !removed && !removed.error().not_found()) {
        return std::unexpected(Stuck{path, std::move(removed.error())});
      }
      stack.pop_back();
      continue;
    }
    auto names = in_own_folder(fs, dir, path, [&] { return fs.list_directory(path); });
    if (!names) return std::unexpected(Stuck{path, std::move(names.error())});
    stack.back().listed = true;
    for (const auto& name : *names) stack.push_back({platform::join_path(path, name)});
  }
  return {};
}

// remove_session_tree, telling where it stopped.
std::expected<void, Stuck> take_apart(const std::string& dir, platform::FileSystem& fs) {
  auto top = fs.lstat(dir);
  if (!top) return std::unexpected(Stuck{dir, std::move(top.error())});
  // A link in the folder's place goes itself.
  if (top->kind == FileKind::Symlink) {
    if (auto removed = fs.remove_file(dir); !removed)
      return std::unexpected(Stuck{dir, std::move(removed.error())});
    return {};
  }
  auto files = walk_tree(dir, fs, /*opening=*/true);
  if (!files) return std::unexpected(std::move(files.error()));
  // The document that says what the folder is goes last: the previous
  // manifest of a backups folder, the rolled-back marker of a staging
  // folder.
  const auto last = [](std::string_view relative) {
    return relative == kPreviousManifestName || relative == marker_file_name(Marker::RolledBack);
  };
  const auto first_of_last = std::stable_partition(files->begin(), files->end(),
                                                   [&](const std::string& f) { return !last(f); });
  // Each item's refusal, written by the one thread that removes it.
  std::vector<std::optional<platform::IoError>> refused(files->size());
  const auto remove_at = [&](std::size_t i) -> std::optional<UpdateError> {
    const std::string path = platform::join_path(dir, (*files)[i]);
    auto removed = in_own_folder(fs, dir, platform::containing_directory(path),
                                 [&] { return fs.remove_file(path); });
    if (!removed && !removed.error().not_found()) {
      refused[i] = std::move(removed.error());
      return kUnavailable;
    }
    return std::nullopt;
  };
  // The rest go on several threads: a removal stopped anywhere leaves a
  // subset of them, as one after the other would.
  const auto rest = static_cast<std::size_t>(first_of_last - files->begin());
  if (auto failure = first_failure(rest, remove_at, removal_threads())) {
    const std::size_t i = failure->first;
    return std::unexpected(Stuck{platform::join_path(dir, (*files)[i]), std::move(*refused[i])});
  }
  for (std::size_t i = rest; i < files->size(); ++i) {
    if (remove_at(i)) return std::unexpected(Stuck{platform::join_path(dir, (*files)[i]), std::move(*refused[i])});
  }
  return remove_folders(dir, fs);
}

// What is left of a session folder that cannot be removed goes by the
// session's name, a dash and a number after this prefix, beside the other
// session folders: no session can have such a name (it is no version-4
// UUID), so every clean-up leaves it alone and the session can be planned
// afresh.
constexpr std::string_view kSetAsidePrefix = ".removed-";
constexpr int kSetAsideNames = 1000;

// Removes the session folder `dir` whole. When the system refuses this user
// a part of it for good (a permission refusal that opening up the folders
// did not lift: an entry of another account's, an immutable one), what is
// left is set aside under a name no session can have, and one diagnostic
// line says where and why. Any other failure (a busy file, an I/O error)
// may pass: the folder stays for the next time and the failure is returned,
// as it is when even the setting aside fails.
std::expected<void, UpdateError> remove_session_folder(const std::string& dir, platform::Env& env) {
  auto taken = take_apart(dir, env.files());
  if (taken) return {};
  const Stuck& stuck = taken.error();
  if (!stuck.error.permission_denied()) return std::unexpected(kUnavailable);
  const std::string parent = platform::containing_directory(dir);
  const std::string session(platform::last_component(dir).value_or(""));
  platform::IoError refused;
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string aside = platform::join_path(parent,
                                                  std::string(kSetAsidePrefix) + session + "-" + std::to_string(n));
    auto moved = env.files().rename_no_replace(dir, aside);
    if (moved) {
      env.diagnostic("downloader: update clean-up set " + text::quote_for_diagnostic(dir) + " aside at " +
                     text::quote_for_diagnostic(aside) + ": " + text::quote_for_diagnostic(stuck.path) +
                     " cannot be removed: " + platform::describe(stuck.error));
      // Flushed like the clean-up's other renames: a power cut must not
      // bring the folder back under the session's name.
      if (!env.files().sync_directory(parent)) return std::unexpected(kUnavailable);
      return {};
    }
    refused = std::move(moved.error());
    if (!refused.already_exists()) break;
  }
  env.diagnostic("downloader: update clean-up left " + text::quote_for_diagnostic(dir) + ": " +
                 text::quote_for_diagnostic(stuck.path) + " cannot be removed: " + platform::describe(stuck.error) +
                 "; setting it aside failed: " + platform::describe(refused));
  return std::unexpected(kUnavailable);
}

// The entries of a root of session folders that are session folders other
// than the current one: real folders (a link is left alone, never followed)
// named by a version-4 UUID. A root reached through a link is refused.
std::expected<std::vector<SessionId>, UpdateError> other_sessions(const std::string& parent,
                                                                  std::string_view current, WayCheck& way,
                                                                  platform::Env& env) {
  if (auto on_the_way = way.folders_down_to(parent); !on_the_way) return std::unexpected(on_the_way.error());
  auto present = entry_present(parent, env);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<SessionId>{};
  auto names = platform::list_directory_sorted(env.files(), parent);
  if (!names) return std::unexpected(kUnavailable);
  std::vector<SessionId> out;
  for (const auto& name : *names) {
    if (!text::is_valid_utf8(name) || name == current) continue;
    const auto id = SessionId::from_text(name);
    if (!id) continue;
    auto info = env.files().lstat(platform::join_path(parent, name));
    if (!info) return std::unexpected(kUnavailable);
    if (info->kind == FileKind::Directory) out.push_back(*id);
  }
  return out;
}

// The first failure of a clean-up that goes on past it.
class FirstFailure {
 public:
  void note(const std::expected<void, UpdateError>& outcome) {
    if (!outcome && !failure_) failure_ = outcome.error();
  }
  std::expected<void, UpdateError> result() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::optional<UpdateError> failure_;
};

// One earlier session's backups: the installation's own files of the
// release it replaced stay to go with the folder; everything else (links
// included, moved as they are) is the user's and moves to that session's
// customer files.
std::expected<void, UpdateError> sort_out_backups(const installation::InstallationRoot& root,
                                                  const std::string& dir, const SessionId& session, WayCheck& way,
                                                  platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto files = list_tree_files(dir, env);
  if (!files) return std::unexpected(files.error());
  // Only folders left (a removal stopped after the previous manifest went):
  // nothing to sort.
  if (files->empty()) return remove_session_folder(dir, env);
  auto previous = read_previous_manifest(root, session, env);
  if (!previous) return std::unexpected(kMismatch);
  const PathIndex index = index_by_lowercase_path(std::span<const FileRecord>(previous->files));

  const std::string customer = platform::join_path(customer_backups_root(root), session.text());
  std::set<std::string> changed;
  for (const auto& relative : *files) {
    if (relative == kPreviousManifestName) continue;
    const std::string source = platform::join_path(dir, relative);
    // Only a name a manifest can hold can be the installation's file; any
    // other is the user's, kept under its own bytes.
    if (installation::validate_manifest_path(relative)) {
      if (const auto found = index.find(path_key(relative))) {
        const FileRecord& own = previous->files[*found];
        auto matches = regular_file_matches(source, own.sha256, own.sizeBytes, env);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) continue;
      }
    }
    const std::string destination = platform::join_path(customer, relative);
    if (auto on_the_way = way.folders_to(destination); !on_the_way) return std::unexpected(on_the_way.error());
    auto taken = entry_present(destination, env);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      auto same = entries_identical(source, destination, env);
      if (!same) return std::unexpected(same.error());
      if (!*same) return std::unexpected(kMismatch);
      if (!fs.remove_file(source)) return std::unexpected(kUnavailable);
      continue;
    }
    const std::string folder = platform::containing_directory(destination);
    if (!platform::create_dir_all(fs, folder, platform::Durability::Durable) ||
        !fs.rename_no_replace(source, destination)) {
      return std::unexpected(kUnavailable);
    }
    changed.insert(folder);
  }
  // The user's files are safe in their new place before the folder goes.
  for (const auto& folder : changed) {
    if (!fs.sync_directory(folder)) return std::unexpected(kUnavailable);
  }
  return remove_session_folder(dir, env);
}

}  // namespace

std::string customer_backups_root(const installation::InstallationRoot& root) {
  return root.metadata(kCustomerBackupsName);
}

std::expected<std::vector<std::string>, UpdateError> list_tree_files(const std::string& dir, platform::Env& env) {
  auto top = env.files().lstat(dir);
  if (!top) return std::unexpected(kUnavailable);
  if (top->kind == FileKind::Symlink) return std::unexpected(kMismatch);
  auto files = walk_tree(dir, env.files(), /*opening=*/false);
  if (!files) return std::unexpected(kUnavailable);
  return std::move(*files);
}

std::expected<void, UpdateError> remove_session_tree(const std::string& dir, platform::Env& env) {
  if (!take_apart(dir, env.files())) return std::unexpected(kUnavailable);
  return {};
}

std::expected<void, UpdateError> finish_rolled_back_removal(const UpdatePlan& plan, platform::Env& env) {
  auto staging = env.files().lstat(plan.stagingDir);
  if (!staging) {
    if (staging.error().not_found()) return {};
    return std::unexpected(kUnavailable);
  }
  if (staging->kind != FileKind::Directory) return {};
  const std::string rolled_back = plan.marker(Marker::RolledBack);
  auto marked = entry_present(rolled_back, env);
  if (!marked) return std::unexpected(marked.error());
  if (*marked) {
    // The marker is a rollback's last step, and the installation no longer
    // carries the session: every backup was copied back already.
    if (!check_marker(rolled_back, plan.planSha256, env)) return {};
    auto live = read_manifest_file(plan.root.installed_manifest(), env);
    if (!live || live->sessionId == plan.sessionId) return {};
    return cleanup_update_dirs(plan.root, plan.sessionId, env);
  }
  // A staging folder comes into being with its journal; one without it
  // whose files are all gone is what a removal cut short left.
  auto journal = entry_present(plan.journalPath, env);
  if (!journal) return std::unexpected(journal.error());
  if (*journal) return {};
  auto files = list_tree_files(plan.stagingDir, env);
  if (!files) return std::unexpected(files.error());
  if (!files->empty()) return {};
  return remove_session_folder(plan.stagingDir, env);
}

std::expected<void, UpdateError> remove_step_temporaries(const installation::InstallationRoot& root,
                                                         platform::Env& env) {
  const std::string metadata = root.metadata_folder();
  auto present = entry_present(metadata, env);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  if (auto copies = remove_files_named(metadata, std::string(kRestoreTemporaryName) + ".", env); !copies) {
    return copies;
  }
  for (const std::string_view name : {kRollbackTemporaryManifestName, kUpdateTemporaryManifestName}) {
    if (auto removed = env.files().remove_file(root.metadata(name)); !removed && !removed.error().not_found()) {
      return std::unexpected(kUnavailable);
    }
  }
  // A marker whose writing was cut short before its rename, in a session's
  // staging folder (a link in a folder's place is never followed).
  const std::string staging = root.update_staging();
  auto sessions = env.files().list_directory(staging);
  if (!sessions) {
    if (sessions.error().not_found()) return {};
    return std::unexpected(kUnavailable);
  }
  for (const auto& name : *sessions) {
    const std::string folder = platform::join_path(staging, name);
    auto info = env.files().lstat(folder);
    if (!info || info->kind != FileKind::Directory) continue;
    for (const Marker marker : {Marker::PayloadReady, Marker::Applying, Marker::MovedAside, Marker::Applied,
                                Marker::RollingBack, Marker::RolledBack}) {
      const std::string torn = marker_temporary(platform::join_path(folder, marker_file_name(marker)));
      if (auto removed = env.files().remove_file(torn); !removed && !removed.error().not_found()) {
        return std::unexpected(kUnavailable);
      }
    }
  }
  return {};
}

std::expected<void, UpdateError> reconcile_other_updates(const installation::InstallationRoot& root,
                                                         const SessionId& sessionId, platform::Env& env) {
  if (auto checked = check_root(root, sessionId, env); !checked) return checked;
  FirstFailure outcome;
  outcome.note(remove_step_temporaries(root, env));
  WayCheck way = WayCheck::links_only(root.path(), env);

  // The current session's downloads first: they are the largest, and
  // nothing an earlier session left must keep them on the disk.
  const std::string current = root.session_staging(sessionId.text());
  auto current_info = env.files().lstat(current);
  if (auto on_the_way = way.folders_to(current); !on_the_way) {
    outcome.note(std::unexpected(on_the_way.error()));
  } else if (current_info && current_info->kind == FileKind::Directory) {
    for (const std::string_view name : {kObjectsDirName, kPreparedDirName}) {
      const std::string dir = platform::join_path(current, name);
      auto present = entry_present(dir, env);
      if (!present) {
        outcome.note(std::unexpected(present.error()));
      } else if (*present) {
        outcome.note(remove_session_tree(dir, env));
      }
    }
    // A rollback of this session that began and was cut short before it
    // changed what the apply's finishing checks (every file still the
    // target's) is over once the change is confirmed: nothing continues it,
    // and its marker would tell of a rollback under way for good.
    const std::string begun = platform::join_path(current, marker_file_name(Marker::RollingBack));
    if (auto removed = env.files().remove_file(begun)) {
      outcome.note(sync_directories({current}, /*gone_ok=*/false, env));
    } else if (!removed.error().not_found()) {
      outcome.note(std::unexpected(kUnavailable));
    }
  } else if (!current_info && !current_info.error().not_found()) {
    outcome.note(std::unexpected(kUnavailable));
  }

  const std::string backups = root.update_backups();
  if (auto sessions = other_sessions(backups, sessionId.text(), way, env); !sessions) {
    outcome.note(std::unexpected(sessions.error()));
  } else {
    for (const auto& session : *sessions) {
      outcome.note(sort_out_backups(root, platform::join_path(backups, session.text()), session, way, env));
    }
  }

  const std::string staging = root.update_staging();
  if (auto sessions = other_sessions(staging, sessionId.text(), way, env); !sessions) {
    outcome.note(std::unexpected(sessions.error()));
  } else {
    for (const auto& session : *sessions)
      outcome.note(remove_session_folder(platform::join_path(staging, session.text()), env));
  }
  return outcome.result();
}

std::expected<void, UpdateError> cleanup_update_dirs(const installation::InstallationRoot& root,
                                                     const SessionId& sessionId, platform::Env& env) {
  if (auto checked = check_root(root, sessionId, env); !checked) return checked;
  WayCheck way = WayCheck::links_only(root.path(), env);
  for (const auto& dir : {root.session_backup(sessionId.text()), root.session_staging(sessionId.text())}) {
    if (auto on_the_way = way.folders_to(dir); !on_the_way) return std::unexpected(on_the_way.error());
    auto present = entry_present(dir, env);
    if (!present) return std::unexpected(present.error());
    if (!*present) continue;
    if (auto removed = remove_session_folder(dir, env); !removed) return removed;
  }
  return {};
}

}  // namespace kestrune::update
