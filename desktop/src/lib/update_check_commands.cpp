#include "lib/update_check_commands.h"

#include "lib/update_session.h"
#include "update/base_evidence.h"
#include "update/check_result.h"
#include "update/content_checks.h"
#include "update/ordered_checks.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune::lib {
namespace {

// What a check finds: nothing to do (the store's up-to-date release, or a
// pending upgrade), or the change with its counts.
using Found = std::variant<update::UpToDateCheck, update::PendingCheck, update::AvailableChange>;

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
  const update::HeldRelease& held = change->held();
  auto session = diff_change(kind, held.manifest,
                             std::move(std::get<download_api::AvailableResolution>(change->resolution)));
  if (!session) return std::unexpected(session.error());
  const ChangeSession& diffed = *session;
  update::MatchMemo memo;
  // The installed files are read from here on, while the session is
  // planned beside: the readings write nothing, and the plan reads only the
  // session's own folders. The local sources are wanted only while no apply
  // of the plan has begun, which the plan tells: what they read is let go
  // otherwise. The files a later apply sets aside are counted where they
  // stand, unless the installed manifest is set aside already. A file read
  // for both is read once. Only the number of backups is reported; nothing
  // is moved.
  auto sources = update::check_beside<std::vector<update::LocalSource>>([&] {
    return update::find_local_object_sources(root, update::source_of(held.manifest), diffed.diff, env, &memo);
  });
  auto live_backups = update::check_beside<std::size_t>([&]() -> std::expected<std::size_t, UpdateError> {
    if (held.manifestSetAside) return 0;
    auto found = update::plan_update_backups(root, diffed.target().sessionId, diffed.diff, env, &memo);
    if (!found) return std::unexpected(found.error());
    return found->size();
  });
  if (auto planned = plan_diffed_change(*session, root, env); !planned) return std::unexpected(planned.error());

  // Judged in the order of the steps: the local sources, the journal, the
  // backups at their paths, then those an apply that has begun set aside.
  std::optional<UpdateError> failure;
  if (!session->applyBegun) {
    if (auto found = sources.get(); !found) {
      failure = found.error();
    } else {
      session->localSources = std::move(*found);
    }
  }
  if (!failure) {
    if (auto written = update::write_update_plan(session->plan, env); !written) failure = written.error();
  }
  std::size_t backups = 0;
  if (auto counted = live_backups.get(); !failure) {
    if (counted) {
      backups = *counted;
    } else {
      failure = counted.error();
    }
  }
  if (!failure && session->applyBegun) {
    // What the apply set aside so far, in the session's backups, which
    // writing the journal may finish removing (what a rollback left): they
    // are counted once it is written.
    auto kept = update::count_update_backups(session->plan.backupDir, session->diff, env, &memo);
    if (kept) {
      backups += *kept;
    } else {
      failure = kept.error();
    }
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
