#include "update/session_plan.h"

#include "common/uuid.h"
#include "installation/durable_file.h"
#include "platform/directories.h"
#include "platform/file_contents.h"
#include "platform/path_components.h"
#include "update/cleanup.h"
#include "update/session_files.h"
#include "update/tree_moves.h"
#include "update/update_journal.h"
#include "update/way_check.h"

namespace kestrune::update {
namespace {

const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// The name a session's staging folder is assembled under starts so.
constexpr std::string_view kTemporaryStagingPrefix = ".kestrune-update-";

// The staging directory assembled under a temporary name and moved into
// place. The temporary directory's name is set in `temporary` as soon as it
// is known.
std::expected<void, UpdateError> assemble_staging_dir(const UpdatePlan& plan, const std::string& journal,
                                                      std::string& temporary, platform::Env& env) {
  platform::FileSystem& fs = env.files();
  const std::string parent = plan.root.update_staging();
  const auto id = uuid::new_v4();
  if (!id) return std::unexpected(kUnavailable);
  temporary = platform::join_path(parent, std::string(kTemporaryStagingPrefix) + *id + ".tmp");
  if (!fs.create_directory(temporary) || !fs.create_directory(platform::join_path(temporary, kObjectsDirName))) {
    temporary.clear();  // what a failed creation made is left as it stands
    return std::unexpected(kUnavailable);
  }
  bool created = false;
  if (!installation::write_new_file(fs, platform::join_path(temporary, kJournalName), journal, created) ||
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
  const auto text = platform::read_regular_file(env.files(), plan.journalPath, kJournalLimit,
                                                /*follow_links=*/true);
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

std::expected<UpdatePlan, UpdateError> plan_at_root(const PlanRequest& request, const UpdateDiff& diff,
                                                    platform::Env& env) {
  auto plan = plan_from_diff(request, diff);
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
  WayCheck way = WayCheck::links_only(plan.root.path(), env);
  if (auto on_the_way = way.folders_down_to(platform::join_path(plan.stagingDir, kObjectsDirName)); !on_the_way) {
    return std::unexpected(on_the_way.error());
  }
  if (auto finished = finish_rolled_back_removal(plan, env); !finished) return finished;
  const UpdateJournal expected = expected_update_journal(plan);
  if (fs.stat(plan.stagingDir)) return verify_update_journal(plan.journalPath, expected, env);

  const auto journal = serialize_update_journal(expected);
  if (!journal) return std::unexpected(UpdateError::Kind::ManifestInvalid);
  if (!platform::create_dir_all(fs, plan.root.update_staging(), platform::Durability::Durable)) {
    return std::unexpected(kUnavailable);
  }
  // What a journal's writing cut short left under its temporary name (no
  // other step makes such a name, and none reads it) goes first: a folder
  // is never left there for good.
  if (auto names = fs.list_directory(plan.root.update_staging())) {
    for (const auto& name : *names) {
      if (name.starts_with(kTemporaryStagingPrefix) && name.ends_with(".tmp")) {
        (void)platform::remove_tree(fs, platform::join_path(plan.root.update_staging(), name));
      }
    }
  }
  std::string temporary;
  auto assembled = assemble_staging_dir(plan, *journal, temporary, env);
  if (assembled) return {};
  if (!temporary.empty()) (void)platform::remove_tree(fs, temporary);
  // Another writer may have won the rename: its journal decides.
  if (fs.stat(plan.stagingDir)) return verify_update_journal(plan.journalPath, expected, env);
  return assembled;
}

SessionTarget target_of(const download_api::AvailableResolution& resolution) {
  const download_api::ResolvedDownload& target = resolution.download;
  return SessionTarget{target.sessionId, resolution.sourceReleaseId, target, target.files, source_of(resolution)};
}

SessionTarget target_of(const installation::InstalledManifest& previous,
                        const installation::InstalledManifest& live) {
  return SessionTarget{live.sessionId, previous.releaseId, live, live.files, std::nullopt};
}

std::expected<void, UpdateError> settle_base_evidence(const installation::InstalledManifest& base,
                                                      SessionTarget& target) {
  if (!target.installed) return {};
  if (auto evidence = check_base_evidence(base, *target.installed); !evidence) return evidence;
  target.installed.reset();
  return {};
}

std::expected<void, UpdateError> settle_base_evidence(const installation::InstalledManifest& base,
                                                      SessionTarget& target,
                                                      download_api::AvailableResolution& resolution) {
  if (auto settled = settle_base_evidence(base, target); !settled) return settled;
  std::vector<FileRecord>().swap(resolution.sourceFiles);  // equal to the base's files
  return {};
}

std::expected<SessionPlan, UpdateError> rebuild_session_plan(const std::string& root,
                                                             const installation::InstalledManifest& base,
                                                             SessionTarget target, platform::Env& env) {
  if (auto settled = settle_base_evidence(base, target); !settled) return std::unexpected(settled.error());
  auto diff = compute_update_diff(base, target.files);
  if (!diff) return std::unexpected(diff.error());
  auto plan = plan_session(root, target, *diff, env);
  if (!plan) return std::unexpected(plan.error());
  return SessionPlan{std::move(*diff), std::move(*plan)};
}

std::expected<UpdatePlan, UpdateError> plan_session(const std::string& root, const SessionTarget& target,
                                                    const UpdateDiff& diff, platform::Env& env) {
  const PlanRequest request{root, target.sessionId, target.sourceReleaseId, target.identity.releaseId,
                            target.identity.manifestSha256};
  return plan_at_root(request, diff, env);
}

}  // namespace kestrune::update
