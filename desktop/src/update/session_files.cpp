#include "update/session_files.h"

#include "common/uuid.h"
#include "installation/strict_document.h"
#include "platform/directories.h"
#include "platform/file_contents.h"
#include "platform/path_components.h"
#include "update/cleanup.h"
#include "update/file_checks.h"
#include "update/tree_moves.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;
const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;

// A new file written whole: created new, written, flushed, closed.
platform::IoResult<void> write_new_file(const std::string& path, std::string_view content, platform::Env& env) {
  auto file = env.files().open_writable(path, platform::WriteMode::CreateNew);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = (*file)->append(content); !written) return written;
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

// Steps 4 to 6 of the plan's write: the directory assembled under a
// temporary name and moved into place. The temporary directory's name is
// set in `temporary` as soon as it is known.
std::expected<void, UpdateError> assemble_staging_dir(const UpdatePlan& plan, const std::string& journal,
                                                      std::string& temporary, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  const std::string parent = staging_root(plan.installationRoot);
  const auto id = uuid::new_v4();
  if (!id) return std::unexpected(kUnavailable);
  temporary = platform::join_path(parent, ".kestrune-update-" + *id + ".tmp");
  if (!fs.create_directory(temporary) ||
      !fs.create_directory(platform::join_path(temporary, kObjectsDirName))) {
    temporary.clear();  // left as it is: the Part's own rule for a failed creation
    return std::unexpected(kUnavailable);
  }
  if (!write_new_file(platform::join_path(temporary, kJournalName), journal, env) ||
      !fs.sync_directory(temporary) ||
      // Linux would let a rename replace an empty directory in the way.
      !fs.rename_no_replace(temporary, plan.stagingDir)) {
    return std::unexpected(kUnavailable);
  }
  temporary.clear();
  if (!fs.sync_directory(parent)) return std::unexpected(kUnavailable);
  return {};
}

// A session planned before the user moved the installation (and rebound
// the record to it): its journal names the former root, and every marker
// holds the hash made with that root. When the journal differs from this
// plan in the root alone (the same session, releases and objects give the
// journal's hash with the journal's root), the plan is that session's: it
// takes over the planned root and hash, and the session goes on here with
// everything it has done, whether prepared, applied or rolled back. Any
// other difference stays a mismatch for the journal's check to refuse.
void take_over_planned_root(UpdatePlan& plan, const PlanRequest& request, platform::Env& env) {
  const auto text =
      platform::read_regular_file(env.files(), plan.journalPath, kJournalLimit, /*follow_links=*/true);
  if (!text) return;
  const auto journal = parse_update_journal(*text);
  UpdateJournal planned = expected_update_journal(plan);
  if (!journal || journal->installationRoot == planned.installationRoot) return;
  PlanRequest there = request;
  there.installationRoot = journal->installationRoot;
  planned.installationRoot = journal->installationRoot;
  planned.planSha256 = update_plan_sha256(there, plan.planObjects);
  if (*journal != planned) return;
  plan.plannedRoot = std::move(planned.installationRoot);
  plan.planSha256 = std::move(planned.planSha256);
}

}  // namespace

std::expected<UpdatePlan, UpdateError> build_update_plan(const PlanRequest& request, const UpdateDiff& diff,
                                                         platform::Env& env) {
  auto plan = plan_update(request, diff);
  if (!plan) return plan;
  const auto root = env.files().stat(request.installationRoot);
  if (!root || root->kind != platform::FileKind::Directory) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  take_over_planned_root(*plan, request, env);
  return plan;
}

std::expected<void, UpdateError> write_update_plan(const UpdatePlan& plan, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  // The session's folders are the installation's own: nothing is written
  // or downloaded through a link in their place.
  WayCheck way = WayCheck::links_only(trimmed_root(plan.installationRoot), env);
  if (auto on_the_way = way.folders_down_to(platform::join_path(plan.stagingDir, kObjectsDirName)); !on_the_way) {
    return std::unexpected(on_the_way.error());
  }
  if (auto finished = finish_rolled_back_removal(plan, env); !finished) return finished;
  const UpdateJournal expected = expected_update_journal(plan);
  if (fs.stat(plan.stagingDir)) return verify_update_journal(plan.journalPath, expected, env);

  const auto journal = serialize_update_journal(expected);
  if (!journal) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  if (!platform::create_dir_all(fs, staging_root(plan.installationRoot), platform::Durability::Durable)) {
    return std::unexpected(kUnavailable);
  }
  std::string temporary;
  auto assembled = assemble_staging_dir(plan, *journal, temporary, env);
  if (assembled) return {};
  if (!temporary.empty()) (void)platform::remove_tree(fs, temporary);
  // Another writer may have won the rename: its journal decides.
  if (fs.stat(plan.stagingDir)) return verify_update_journal(plan.journalPath, expected, env);
  return assembled;
}

std::expected<void, UpdateError> verify_update_journal(const std::string& path, const UpdateJournal& expected,
                                                       platform::Env& env) {
  const auto text = platform::read_regular_file(env.files(), path, kJournalLimit, /*follow_links=*/true);
  if (!text) return std::unexpected(kMismatch);
  const auto journal = parse_update_journal(*text);
  if (!journal || *journal != expected) return std::unexpected(kMismatch);
  return {};
}

std::string marker_path(const UpdatePlan& plan, Marker marker) {
  return platform::join_path(plan.stagingDir, marker_file_name(marker));
}

std::expected<void, UpdateError> write_marker(const std::string& path, std::string_view token, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  if (fs.stat(path)) return check_marker(path, token, env);

  const std::string folder = platform::containing_directory(path);
  const auto name = platform::last_component(path);
  if (!name) return std::unexpected(kUnavailable);
  // Written whole under a name of its own, then moved into place: a marker
  // is complete or absent, never torn. The staging directory's names are
  // all the session's, so the temporary name is fixed, and what a crash
  // left under it is dropped first.
  const std::string temporary = platform::join_path(folder, "." + std::string(*name) + ".tmp");
  if (auto removed = fs.remove_file(temporary); !removed && !removed.error().not_found()) {
    return std::unexpected(kUnavailable);
  }
  if (!write_new_file(temporary, token, env)) {
    (void)fs.remove_file(temporary);
    return std::unexpected(kUnavailable);
  }
  auto renamed = fs.rename_no_replace(temporary, path);
  if (!renamed) {
    (void)fs.remove_file(temporary);
    // Written meanwhile by another writer: its marker decides.
    if (renamed.error().already_exists()) return check_marker(path, token, env);
    return std::unexpected(kUnavailable);
  }
  if (!fs.sync_directory(folder)) return std::unexpected(kUnavailable);
  return {};
}

std::expected<void, UpdateError> check_marker(const std::string& path, std::string_view token, platform::Env& env) {
  const auto content = platform::read_regular_file(env.files(), path, token.size(), /*follow_links=*/true);
  if (!content || !marker_holds(*content, token)) return std::unexpected(kMismatch);
  return {};
}

std::expected<installation::InstalledManifest, UpdateError> read_manifest_file(const std::string& path,
                                                                               platform::Env& env) {
  auto manifest = installation::read_strict_document<installation::InstalledManifest>(
      env.files(), path, installation::kInstalledManifestLimit, /*follow_links=*/true);
  if (!manifest) return std::unexpected(kMismatch);
  return std::move(*manifest);
}

std::expected<installation::InstalledManifest, UpdateError> read_previous_manifest(const std::string& root,
                                                                                   std::string_view sessionId,
                                                                                   platform::Env& env) {
  if (!uuid::is_v4_text(sessionId) || !platform::is_absolute_path(root)) {
    return std::unexpected(UpdateError::Kind::ManifestInvalid);
  }
  return read_manifest_file(platform::join_path(session_backup_dir(root, sessionId), kPreviousManifestName), env);
}

}  // namespace kestrune::update
