#include "lib/update_check_commands.h"

#include "lib/installation_lock.h"
#include "lib/update_session.h"
#include "update/check_result.h"
#include "update/session_files.h"
#include "update/staging.h"

namespace kestrune {
namespace {

// What a check finds: nothing to do (the store's up-to-date release, or a
// pending upgrade), or the change with its counts.
using Found = std::variant<update::UpToDateCheck, update::PendingCheck, update::AvailableChange>;

JobResult<Found> check(const DownloaderRuntime& runtime, update::ChangeKind kind) {
  platform::Env& env = *runtime.env;
  // The check writes the session's journal and reads the installation: it
  // waits for any operation that changes either, so it never meets a
  // session half-prepared.
  auto lock = InstallationLock::take(runtime);
  if (!lock) return std::unexpected(lock.error());
  auto record = load_confirmed_record(runtime, kind);
  if (!record) return std::unexpected(record.error());
  const std::string& root = record->destination;
  lock->hold_installation(root, ParentFolder::MustExist, runtime);

  auto installed = installation::read_installed_manifest(root, env);
  if (!installed) return std::unexpected(installed.error());
  auto resolved = resolve_change(runtime, kind, *installed);
  if (!resolved) return std::unexpected(resolved.error());
  if (const auto* up_to_date = std::get_if<UpToDate>(&*resolved)) {
    return update::UpToDateCheck{up_to_date->release.version};
  }
  if (std::holds_alternative<Pending>(*resolved)) return update::PendingCheck{};

  auto session =
      plan_session(kind, root, *installed, std::move(std::get<AvailableResolution>(*resolved)), env);
  if (!session) return std::unexpected(session.error());
  if (auto written = update::write_update_plan(session->plan, env); !written) {
    return std::unexpected(written.error());
  }
  // Only the number of collision backups is reported; nothing is moved.
  auto backups = update::plan_update_backups(root, session->target().sessionId, session->diff, env);
  if (!backups) return std::unexpected(backups.error());
  return update::available_change(session->target(), session->diff, backups->size());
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

}  // namespace kestrune
