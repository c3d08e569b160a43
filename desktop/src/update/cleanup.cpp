#include "update/cleanup.h"

#include <algorithm>
#include <optional>
#include <set>

#include "common/text.h"
#include "installation/installed_manifest.h"
#include "installation/manifest_path.h"
#include "platform/directories.h"
#include "platform/path_components.h"
#include "update/file_checks.h"
#include "update/ordered_checks.h"
#include "update/path_key.h"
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
  if (files->empty()) return remove_session_tree(dir, env);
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
  return remove_session_tree(dir, env);
}

}  // namespace

std::string customer_backups_root(const installation::InstallationRoot& root) {
  return root.metadata(kCustomerBackupsName);
}

std::expected<std::vector<std::string>, UpdateError> list_tree_files(const std::string& dir, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  auto top = fs.lstat(dir);
  if (!top) return std::unexpected(kUnavailable);
  if (top->kind == FileKind::Symlink) return std::unexpected(kMismatch);
  std::vector<std::string> out;
  std::vector<std::string> stack{""};  // folders to list, relative to dir
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto names = fs.list_directory(folder.empty() ? dir : platform::join_path(dir, folder));
    if (!names) return std::unexpected(kUnavailable);
    for (const auto& name : *names) {
      std::string relative = folder.empty() ? name : platform::join_path(folder, name);
      auto info = fs.lstat(platform::join_path(dir, relative));
      if (!info) return std::unexpected(kUnavailable);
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

std::expected<void, UpdateError> remove_session_tree(const std::string& dir, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  // A link in the folder's place goes itself.
  if (auto top = fs.lstat(dir); top && top->kind == FileKind::Symlink) {
    if (!fs.remove_file(dir)) return std::unexpected(kUnavailable);
    return {};
  }
  auto files = list_tree_files(dir, env);
  if (!files) return std::unexpected(files.error());
  // The document that says what the folder is goes last: the previous
  // manifest of a backups folder, the rolled-back marker of a staging
  // folder.
  const auto last = [](std::string_view relative) {
    return relative == kPreviousManifestName || relative == marker_file_name(Marker::RolledBack);
  };
  const auto first_of_last = std::stable_partition(files->begin(), files->end(),
                                                   [&](const std::string& f) { return !last(f); });
  const auto remove = [&](const std::string& relative) -> std::optional<UpdateError> {
    if (auto removed = fs.remove_file(platform::join_path(dir, relative));
        !removed && !removed.error().not_found()) {
      return kUnavailable;
    }
    return std::nullopt;
  };
  // The rest go on several threads: a removal stopped anywhere leaves a
  // subset of them, as one after the other would.
  const auto rest = static_cast<std::size_t>(first_of_last - files->begin());
  const auto remove_at = [&](std::size_t i) { return remove((*files)[i]); };
  if (auto failure = first_failure(rest, remove_at, removal_threads())) {
    return std::unexpected(failure->second);
  }
  for (auto it = first_of_last; it != files->end(); ++it) {
    if (auto error = remove(*it)) return std::unexpected(*error);
  }
  // Only folders are left; the walk removes them deepest first and would
  // remove a link in their place rather than follow it.
  if (!platform::remove_tree(fs, dir)) return std::unexpected(kUnavailable);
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
  return remove_session_tree(plan.stagingDir, env);
}

std::expected<void, UpdateError> reconcile_other_updates(const installation::InstallationRoot& root,
                                                         const SessionId& sessionId, platform::Env& env) {
  if (auto checked = check_root(root, sessionId, env); !checked) return checked;
  FirstFailure outcome;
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
      outcome.note(remove_session_tree(platform::join_path(staging, session.text()), env));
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
    if (auto removed = remove_session_tree(dir, env); !removed) return removed;
  }
  return {};
}

}  // namespace kestrune::update
