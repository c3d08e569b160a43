#include "lib/first_installation_job.h"

#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "download_api/store_session.h"
#include "download_engine/resumed_targets.h"
#include "installation/commit.h"
#include "installation/install_log.h"
#include "installation/layout.h"
#include "installation/preflight.h"
#include "installation/resumed_payload.h"
#include "installation/start_footprint.h"
#include "lib/chosen_destination.h"
#include "lib/installation_lock.h"
#include "lib/transfer_steps.h"
#include "platform/path_components.h"
#include "platform/process_memory.h"

namespace kestrune::lib {
namespace {

// What the job knows once it has planned: the resolution (whose release
// identity the installed manifest will carry), the layout of the staging
// root beside the destination and the record the job saves (only its status
// changes later). The resolution's list of files goes once the layout
// holds them: no later step reads it, and a release's records are not held
// twice.
struct InstallPlan {
  download_api::ResolvedDownload resolution;
  installation::InstallationLayout layout;
  local_state::DownloadInstallationState record;
  JobTotals totals;
};

JobTotals totals_of(const download_api::DownloadProgress& progress) {
  return {progress.totalBytes, progress.totalObjects};
}

JobResult<download_api::ResolvedDownload> resolve(const JobContext& job) {
  job.emit(download_engine::TransferStep::Resolve, 0, {});
  auto resolved = download_api::StoreSession(job.state().session, job.runtime().download).resolve_download();
  if (!resolved) return std::unexpected(resolved.error());
  job.env().diagnostic("downloader: resolved session=" + text::escape_controls(resolved->sessionId.text()) +
                       " objects=" + std::to_string(resolved->totalObjects) +
                       " bytes=" + std::to_string(resolved->totalBytes));
  return std::move(*resolved);
}

JobResult<InstallPlan> plan(const JobContext& job, const std::string& destination,
                            download_api::ResolvedDownload resolution) {
  const JobTotals totals{resolution.totalBytes, resolution.totalObjects};
  job.emit(download_engine::TransferStep::Plan, 0, totals);
  auto root = installation_root_of(destination);
  if (!root) return std::unexpected(root.error());
  auto layout = installation::build_installation_layout(*root, resolution.sessionId, resolution.files);
  if (!layout) return std::unexpected(layout.error());
  std::vector<FileRecord>().swap(resolution.files);
  const bool dest_exists = job.env().files().stat(layout->root.path()).has_value();
  job.env().diagnostic("downloader: planned staging=" + text::quote_for_diagnostic(layout->stagingRoot) +
                       " dest_exists=" + (dest_exists ? "true" : "false"));
  local_state::DownloadInstallationState record = local_state::installation_record(
      resolution.sessionId, resolution, layout->root.path(), local_state::DownloadInstallationStatus::TRANSFERRING);
  return InstallPlan{std::move(resolution), std::move(*layout), std::move(record), totals};
}

// The counters of a release as the installed manifest lists it: each
// storage object once, all of them verified.
download_api::DownloadProgress installed_progress(const installation::InstalledManifest& manifest,
                                                  const SessionId& sessionId, download_api::DownloadStatus status) {
  download_api::DownloadProgress progress{sessionId, status, 0, 0, 0, 0};
  std::unordered_set<std::string_view> objects;
  for (const FileRecord& f : manifest.files) {
    if (!objects.insert(f.storageObjectId.text()).second) continue;
    ++progress.totalObjects;
    progress.totalBytes += f.sizeBytes;
  }
  progress.verifiedObjects = progress.totalObjects;
  progress.verifiedBytes = progress.totalBytes;
  return progress;
}

// A destination that holds another installation of ours is not written
// into. When it is the saved installation (the record points at this folder
// and names the release it holds), the start reports that installation, as
// it would report its own committed one; anything else is
// INSTALLATION_DESTINATION_NOT_EMPTY.
TransferJobResult saved_installation_report(const JobContext& job, const InstallPlan& plan,
                                            const update::HeldRelease& held) {
  auto loaded = load_download_state(job.state());
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<local_state::DownloadInstallationState>& record = *loaded;
  const installation::InstalledManifest& m = held.manifest;
  if (!record || record->status == local_state::DownloadInstallationStatus::TRANSFERRING ||
      !platform::same_components(record->destination, plan.layout.root.path()) ||
      record->sessionId != m.sessionId || record->releaseId != m.releaseId ||
      record->manifestSha256 != m.manifestSha256) {
    return std::unexpected(InstallationError::DestinationNotEmpty);
  }
  const download_api::DownloadStatus status = record->status == local_state::DownloadInstallationStatus::CONFIRMED
                                                  ? download_api::DownloadStatus::Completed
                                                  : download_api::DownloadStatus::InstalledLocal;
  return installed_progress(m, record->sessionId, status);
}

// An installation that an earlier call committed is recognised by the
// destination's installed manifest; the job then only finishes.
JobResult<bool> already_committed(const JobContext& job, const InstallPlan& plan) {
  if (!job.env().files().stat(plan.layout.root.path())) return false;
  auto recovery = installation::check_commit_recovery(plan.layout, plan.resolution, job.env());
  if (!recovery) return std::unexpected(recovery.error());
  return *recovery == installation::CommitState::AlreadyCommitted;
}

// The folder that holds the destination, made with the missing folders on
// the way to it (noted in `made`), once every name and the whole path are
// within the file system's limits. Nothing else is written before the
// destination is checked.
JobResult<void> make_destination_folder(const JobContext& job, const InstallPlan& plan,
                                        installation::StartFootprint& made) {
  if (auto fits = installation::check_destination_limits(plan.layout); !fits) {
    return std::unexpected(fits.error());
  }
  if (auto parent = made.make_parent(plan.layout, job.env()); !parent) {
    return std::unexpected(parent.error());
  }
  return {};
}

// The destination checked as the preflight checks it (the parent a real
// folder, an existing destination a folder, a staging root of this plan, a
// supported volume with room for what is left plus the margin), the staging
// root with its journal, and only then the record, TRANSFERRING.
JobResult<void> journal(const JobContext& job, const InstallPlan& plan, installation::StartFootprint& made) {
  job.env().diagnostic("downloader: initializing staging");
  job.emit(download_engine::TransferStep::Initialize, 0, plan.totals);
  if (auto scanned = installation::preflight_installation_scan(plan.layout, job.env()); !scanned) {
    return std::unexpected(scanned.error());
  }
  if (auto written = made.write_journal(plan.layout, job.env()); !written) {
    return std::unexpected(written.error());
  }
  job.env().diagnostic("downloader: persisting installation state");
  job.emit(download_engine::TransferStep::Persist, 0, plan.totals);
  if (auto saved = save_download_state(job.state(), plan.record); !saved) {
    return std::unexpected(saved.error());
  }
  return {};
}

// What an earlier run left in the payload is checked again before it is
// used: every file on disk that is not its object, whatever its size, goes
// and is downloaded (or, for a further path of a shared object, made) again.
// The store counts an object as verified once the earlier run reported it,
// which says nothing about the copy on this disk now. A fresh staging root
// needs none of it: its files are hashed as they arrive.
JobResult<void> recheck_resumed_payload(const JobContext& job, const InstallPlan& plan,
                                        const download_engine::DownloadTargets& targets) {
  if (auto dropped = download_engine::drop_untrusted_targets(job.env().files(), plan.resolution, targets);
      !dropped) {
    return std::unexpected(dropped.error());
  }
  if (auto dropped = installation::drop_untrusted_duplicates(plan.layout, job.env()); !dropped) {
    return std::unexpected(dropped.error());
  }
  return {};
}

// Every object downloaded and verified into the payload. The answer is the
// store's; "verify" is sent whatever it says.
JobResult<download_api::DownloadProgress> transfer(const JobContext& job, download_engine::StorageClient storage,
                                                   const InstallPlan& plan, bool resumed) {
  const download_engine::DownloadTargets targets = installation::distinct_entry_keys(plan.layout);
  auto store = job_store_session(job);
  if (!store) return std::unexpected(store.error());
  if (resumed) {
    if (auto rechecked = recheck_resumed_payload(job, plan, targets); !rechecked) {
      return std::unexpected(rechecked.error());
    }
  }
  job.env().diagnostic("downloader: authorizing and transferring objects");
  auto progress = transfer_objects(job, std::move(storage), std::move(*store), plan.resolution, targets);
  if (progress) job.emit(download_engine::TransferStep::Verify, progress->totalBytes, totals_of(*progress));
  return progress;
}

// Writes "<step> failed: <variant name>" to the installation log and hands
// the error back.
std::unexpected<InstallationError> logged_failure(const JobContext& job, const InstallPlan& plan,
                                                  std::string_view step, InstallationError error) {
  installation::install_log(plan.layout, std::string(step) + " failed: " + std::string(debug_name(error)),
                            job.env());
  return std::unexpected(error);
}

// The payload moved into the destination: the parent's volume must be one
// an installation can live on, the payload is prepared, then committed.
JobResult<void> commit(const JobContext& job, const InstallPlan& plan,
                       const download_api::DownloadProgress& progress) {
  job.emit(download_engine::TransferStep::Finalize, progress.totalBytes, totals_of(progress));
  const auto parent = plan.layout.root.parent();
  if (!parent) return std::unexpected(InstallationError::RootInvalid);
  auto volume = job.env().probe_volume(*parent);
  if (!volume) return logged_failure(job, plan, "SystemVolumeProbe", volume.error());
  if (auto prepared = installation::prepare_installation_commit(plan.layout, plan.resolution, *volume, job.env());
      !prepared) {
    return logged_failure(job, plan, "prepare_installation_commit", prepared.error());
  }
  if (auto committed = installation::commit_prepared_installation(plan.layout, plan.resolution, job.env());
      !committed) {
    return logged_failure(job, plan, "commit_prepared_installation", committed.error());
  }
  return {};
}

// Flushes the final root and its parent, so the committed installation
// survives a power cut before the record claims it. (The commit has already
// flushed every directory it moved entries into, the final root's own
// entries included, and every file's content was flushed when it was
// written; what is left is the final root's entry in its parent, which the
// commit may have created.)
JobResult<void> sync_committed_root(const JobContext& job, const installation::InstallationRoot& final_root) {
  platform::FileSystem& files = job.env().files();
  if (!files.sync_directory(final_root.path())) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  if (const auto parent = final_root.parent(); parent && !files.sync_directory(*parent)) {
    return std::unexpected(InstallationError::FilesystemUnavailable);
  }
  return {};
}

// Once the payload is committed, finishing needs only where the
// installation is and its record: the plan's records of every file go
// first, since the staging root's removal reads the installed manifest back
// on its own and would otherwise hold both at once.
void drop_file_records(InstallPlan& plan) {
  std::vector<installation::PlanEntry>().swap(plan.layout.entries);
  std::vector<download_api::ResolvedObject>().swap(plan.resolution.objects);
}

// The committed installation made durable and saved INSTALLED_LOCAL, then
// the store asked to complete it; once it confirms, the record is CONFIRMED
// and the staging root goes. The result status: Completed, or
// InstalledLocal when the store could not confirm.
JobResult<download_api::DownloadStatus> finish(const JobContext& job, const installation::InstallationRoot& root,
                                               local_state::DownloadInstallationState& record) {
  if (auto synced = sync_committed_root(job, root); !synced) {
    return std::unexpected(synced.error());
  }
  record.status = local_state::DownloadInstallationStatus::INSTALLED_LOCAL;
  if (auto saved = save_download_state(job.state(), record); !saved) {
    return std::unexpected(saved.error());
  }
  auto confirmed = completion_confirmed(
      download_api::StoreSession(job.state().session, job.runtime().download)
          .complete_installation(record.sessionId.text(), record.manifestSha256.hex()));
  if (!confirmed) return std::unexpected(confirmed.error());
  if (*confirmed == Completion::NotConfirmed) return download_api::DownloadStatus::InstalledLocal;
  record.status = local_state::DownloadInstallationStatus::CONFIRMED;
  if (auto stored = confirm_installation_state(job.state(), record); !stored) {
    return std::unexpected(stored.error());
  }
  // Its outcome is not the job's: a staging root that stays is removed by a
  // later confirm.
  (void)installation::remove_install_staging(root, record.sessionId, record.releaseId, record.manifestSha256,
                                             job.env());
  return download_api::DownloadStatus::Completed;
}

}  // namespace

std::expected<Completion, ApiError> completion_confirmed(
    const std::expected<download_api::InstallationCompletion, ApiError>& outcome) {
  if (outcome) return Completion::Confirmed;
  if (outcome.error() == ApiError::Authentication || outcome.error() == ApiError::Unavailable) {
    return Completion::NotConfirmed;
  }
  return std::unexpected(outcome.error());
}

TransferJobResult run_download_transfer(const std::string& destination, const DownloaderRuntime& runtime,
                                        const download_engine::ProgressSink& sink) {
  // One installation-changing operation at a time, in this process and in
  // any other on the same record; the destination's folder is locked too
  // once the layout says which it is and it exists.
  auto lock = InstallationLock::take(runtime);
  if (!lock) return std::unexpected(lock.error());
  const JobContext job(runtime, sink);

  auto storage = job_storage_client(job);
  if (!storage) return std::unexpected(storage.error());
  auto resolution = resolve(job);
  if (!resolution) return std::unexpected(resolution.error());
  auto planned = plan(job, destination, std::move(*resolution));
  if (!planned) return std::unexpected(planned.error());
  // What the destination holds is looked at before anything is written, with
  // its folder locked when it exists (the lock is taken below otherwise).
  lock->hold_installation(planned->layout.root, ParentFolder::MustExist, runtime);
  if (auto other = other_installation_at(planned->layout, planned->resolution, job.env())) {
    return saved_installation_report(job, *planned, *other);
  }

  // A start that fails before any object is written takes away what it
  // made, folders included; one whose payload holds bytes keeps them for
  // the next call.
  installation::StartFootprint made;
  auto failed_early = [&](JobError error) -> TransferJobResult {
    made.undo(planned->layout, job.env());
    return std::unexpected(std::move(error));
  };
  if (auto folder = make_destination_folder(job, *planned, made); !folder) {
    return failed_early(folder.error());
  }
  // The folder is made here rather than by the lock, so that the start
  // knows which folders are its own to take away.
  lock->hold_installation(planned->layout.root, ParentFolder::MustExist, runtime);
  auto recovered = already_committed(job, *planned);
  if (!recovered) return failed_early(recovered.error());

  if (*recovered) {
    // Nothing to journal, transfer or commit: the result carries the
    // resolution's counters.
    drop_file_records(*planned);
    auto status = finish(job, planned->layout.root, planned->record);
    if (!status) return std::unexpected(status.error());
    const download_api::ResolvedDownload& r = planned->resolution;
    return download_api::DownloadProgress{r.sessionId,     *status,        r.verifiedObjects,
                                          r.verifiedBytes, r.totalObjects, r.totalBytes};
  }

  auto progress = [&]() -> TransferJobResult {
    if (auto journalled = journal(job, *planned, made); !journalled) {
      return std::unexpected(journalled.error());
    }
    return transfer(job, std::move(*storage), *planned, made.resumed());
  }();
  // The download's records of every object (its targets, the run's own
  // tables, the grants) are freed by now, but their room stays resident in
  // the heaps of the threads that took it, under the commit, which reads
  // the installed manifest back: it goes back to the system first.
  platform::hand_back_free_memory();
  if (!progress) return failed_early(progress.error());
  // Not everything verified: the store's answer, unchanged.
  if (!transfer_complete(*progress)) return progress;
  if (auto committed = commit(job, *planned, *progress); !committed) {
    return std::unexpected(committed.error());
  }
  drop_file_records(*planned);
  auto status = finish(job, planned->layout.root, planned->record);
  if (!status) return std::unexpected(status.error());
  progress->status = *status;
  return progress;
}

}  // namespace kestrune::lib
