#include "lib/update_check_commands.h"

#include "lib/update_session.h"
#include "update/check_result.h"
#include "update/ordered_checks.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune::lib {
namespace {

// What a check finds: nothing to do (the store's up-to-date release, or a
// pending upgrade), or the change with its counts.
using Found = std::variant<update::UpToDateCheck, update::PendingCheck, update::AvailableChange>;

// The files a later apply sets aside, counted where they stand: at their
// paths; or, for an apply that has begun, what it has set aside so far in
// the session's backups (all of it once the installed manifest is there
// too), and the rest at their paths.
std::expected<std::size_t, UpdateError> collision_backups(const installation::InstallationRoot& root,
                                                          const ChangeSession& change, bool manifestSetAside,
                                                          platform::Env& env, update::MatchMemo& memo) {
  const SessionId& id = change.target().sessionId;
  std::size_t count = 0;
  if (!manifestSetAside) {
    auto live = update::plan_update_backups(root, id, change.diff, env, &memo);
    if (!live) return std::unexpected(live.error());
    count += live->size();
  }
  if (change.applyBegun) {
    auto kept = update::count_update_backups(change.plan.backupDir, change.diff, env, &memo);
    if (!kept) return std::unexpected(kept.error());
    count += *kept;
  }
  return count;
}

JobResult<Found> check(const DownloaderRuntime& runtime, update::ChangeKind kind) {
  platform::Env& env = *runtime.env;
  // The check writes the session's journal and reads the installation: it
  // waits for any operation that changes either, so it never meets a
  // session half-prepared.
  auto change = resolve_installation_change(runtime, kind);
  if (!change) return std::unexpected(change.error());
  if (const auto* up_to_date = std::get_if<download_api::UpToDate>(&change->resolution)) {
    return update::UpToDateCheck{up_to_date->release.version};
  }
  if (std::holds_alternative<download_api::Pending>(change->resolution)) return update::PendingCheck{};

  const installation::InstallationRoot& root = change->root();
  auto session = plan_change(kind, root, change->held().manifest,
                             std::move(std::get<download_api::AvailableResolution>(change->resolution)), env);
  if (!session) return std::unexpected(session.error());
  update::MatchMemo memo;
  std::size_t backups = 0;
  auto sources_and_journal = [&]() -> std::optional<UpdateError> {
    if (auto found = find_local_sources(*session, root, change->held().manifest, env, &memo); !found)
      return found.error();
    if (auto written = update::write_update_plan(session->plan, env); !written) return written.error();
    return std::nullopt;
  };
  auto count_backups = [&]() -> std::optional<UpdateError> {
    // Only the number of collision backups is reported; nothing is moved.
    auto counted = collision_backups(root, *session, change->held().manifestSetAside, env, memo);
    if (!counted) return counted.error();
    backups = *counted;
    return std::nullopt;
  };
  std::optional<UpdateError> failure;
  if (session->applyBegun) {
    // The count reads the session's backups, which writing the journal may
    // finish removing (what a rollback left): it waits for the journal.
    failure = sources_and_journal();
    if (!failure) failure = count_backups();
  } else if (const auto first = update::first_failure(
                 2, [&](std::size_t step) { return step == 0 ? sources_and_journal() : count_backups(); })) {
    // The count reads only installed files at manifest paths, where writing
    // the journal never reaches (no manifest path begins with the metadata
    // folder): it runs beside the search for local sources and the
    // journal's writing, a file read for both is read once, and the first
    // failure in the steps' order is the answer.
    failure = first->second;
  }
  if (failure) return std::unexpected(*failure);
  return update::available_change(session->target(), session->diff, backups);
}

JobResult<std::string> serialized(std::optional<std::string> text) {
  // The texts come from a checked resolution, so this does not happen.
  if (!text) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*text);
}

}  // namespace

JobResult<std::string> check_update_task(const DownloaderRuntime& runtime) {
  auto found = check(runtime, update::ChangeKind::Update);
  if (!found) return std::unexpected(found.error());
  if (const auto* available = std::get_if<update::AvailableChange>(&*found)) {
    return serialized(update::serialize_update_check_result(*available));
  }
  return serialized(update::serialize_update_check_result(std::get<update::UpToDateCheck>(*found)));
}

JobResult<std::string> check_upgrade_task(const DownloaderRuntime& runtime) {
  auto found = check(runtime, update::ChangeKind::Upgrade);
  if (!found) return std::unexpected(found.error());
  if (const auto* available = std::get_if<update::AvailableChange>(&*found)) {
    return serialized(update::serialize_upgrade_check_result(*available));
  }
  return serialized(update::serialize_upgrade_check_result(update::PendingCheck{}));
}

}  // namespace kestrune::lib
