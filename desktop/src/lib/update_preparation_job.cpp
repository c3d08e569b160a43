#include "lib/update_preparation_job.h"

#include "download_engine/resumed_targets.h"
#include "lib/transfer_steps.h"
#include "lib/update_session.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune::lib {
namespace {

// The store's change for the opened installation, planned, with the
// session's journal on disk.
JobResult<ChangeSession> planned_session(const JobContext& job, update::ChangeKind kind,
                                         InstallationChange& change) {
  auto* available = std::get_if<download_api::AvailableResolution>(&change.resolution);
  if (available == nullptr) return std::unexpected(update::codes_of(kind).notAvailable);

  auto session = plan_change_session(kind, change.root(), change.held().manifest, std::move(*available), job.env());
  if (!session) return std::unexpected(session.error());
  // Planned (the store's copy of the installed files went once the base was
  // found equal to it): the installed manifest is not held through the
  // download.
  std::vector<FileRecord>().swap(change.installation.held->manifest.files);
  // On disk before the token is read and before anything is downloaded.
  if (auto written = update::write_update_plan(session->plan, job.env()); !written) {
    return std::unexpected(written.error());
  }
  return session;
}

// Each needed object's file in the session's `objects`.
download_engine::DownloadTargets download_targets(const update::UpdatePlan& plan) {
  download_engine::DownloadTargets targets;
  for (const auto& object : plan.planObjects) targets.emplace(object.storageObjectId, object.objectPath);
  return targets;
}

// The objects the installation lacks, downloaded and verified with the
// store. What an earlier run left in `objects` is checked again first.
JobResult<download_api::DownloadProgress> transfer(const JobContext& job, download_engine::StorageClient storage,
                                                   const ChangeSession& session) {
  const download_engine::DownloadTargets targets = download_targets(session.plan);
  auto store = job_store_session(job);
  if (!store) return std::unexpected(store.error());
  if (auto dropped = download_engine::drop_untrusted_targets(job.env().files(), session.target(), targets);
      !dropped) {
    return std::unexpected(dropped.error());
  }
  return transfer_objects(job, std::move(storage), std::move(*store), session.target(), targets);
}

// The prepared tree and its payload-ready marker; only the volume's kind of
// file system is used. Once an apply of the session has begun, the tree it
// found whole is its own: some of it already stands in the installation,
// and the marker it checked is all there is to confirm.
JobResult<void> prepare_tree(const JobContext& job, const ChangeSession& session) {
  if (session.applyBegun) {
    const update::UpdatePlan& plan = session.plan;
    if (auto ready = update::check_marker(plan.marker(update::Marker::PayloadReady), plan.planSha256, job.env());
        !ready) {
      return std::unexpected(ready.error());
    }
    return {};
  }
  auto volume = job.env().probe_volume(session.plan.installationRoot);
  if (!volume) return std::unexpected(volume.error());
  if (auto ready = update::mark_payload_ready(session.plan, session.diff, session.localSources, *volume, job.env());
      !ready) {
    return std::unexpected(ready.error());
  }
  return {};
}

}  // namespace

TransferJobResult run_change_preparation(update::ChangeKind kind, const DownloaderRuntime& runtime,
                                         const download_engine::ProgressSink& sink) {
  const JobContext job(runtime, sink);
  auto storage = job_storage_client(job);
  if (!storage) return std::unexpected(storage.error());
  // The session's files are written under the installation: the opened
  // installation keeps every other installation-changing operation, in any
  // process, waiting until the job ends.
  auto change = resolve_installation_change(runtime, kind);
  if (!change) return std::unexpected(change.error());
  auto session = planned_session(job, kind, *change);
  if (!session) return std::unexpected(session.error());
  auto progress = transfer(job, std::move(*storage), *session);
  if (!progress) return std::unexpected(progress.error());
  // The store does not count everything verified yet: its answer, unchanged.
  if (!transfer_complete(*progress)) return progress;
  if (auto prepared = prepare_tree(job, *session); !prepared) return std::unexpected(prepared.error());
  progress->status = download_api::DownloadStatus::PreparedLocal;
  return progress;
}

}  // namespace kestrune::lib
