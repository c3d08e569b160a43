#include "lib/first_installation_job.h"

#include "common/text.h"
#include "download_api/api_calls.h"
#include "download_engine/download_run.h"
#include "installation/commit.h"
#include "installation/install_journal.h"
#include "installation/install_log.h"
#include "installation/layout.h"
#include "lib/config.h"
#include "platform/path_components.h"

namespace kestrune {
namespace {

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
};

void emit(const ProgressSink& sink, std::string_view stage, std::string_view step,
          std::uint64_t received, Totals totals) {
  sink(new_transfer_progress(stage, step, received, totals.bytes, totals.objects));
}

// Flushes the final root and its parent, so the committed installation
// survives a power cut before the record claims it. (The commit has already
// flushed every directory it moved entries into, the final root's own
// entries included, and every file's content was flushed when it was
// written; what is left is the final root's entry in its parent, which the
// commit may have created.)
std::expected<void, InstallationError> sync_committed_root(const std::string& final_root,
                                                           const installation::InstallIo& io) {
  if (!io.fs->sync_directory(final_root)) return std::unexpected(InstallationError::FilesystemUnavailable);
  if (const auto parent = platform::parent_path(final_root)) {
    if (!io.fs->sync_directory(*parent)) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  }
  return {};
}

}  // namespace

std::expected<Completion, ApiError> completion_confirmed(
    const std::expected<InstallationCompletion, ApiError>& outcome) {
  if (outcome) return Completion::Confirmed;
  if (outcome.error() == ApiError::Authentication || outcome.error() == ApiError::Unavailable) {
    return Completion::NotConfirmed;
  }
  return std::unexpected(outcome.error());
}

TransferJobResult run_download_transfer(const std::string& destination,
                                        const DownloaderRuntime& runtime, const ProgressSink& sink) {
  // One installation-changing operation at a time in this process.
  const auto mutation = lock_installation_mutations();
  const installation::InstallIo& io = *runtime.install_io;
  const RuntimeState& state = *runtime.state;
  const auto diagnostic = [&](const std::string& line) { io.diagnostic(line); };

  // 1-2. The object-storage client from the allowed hosts.
  auto hosts = config::r2_download_hosts_from_env(*runtime.environment);
  if (!hosts) return fail(hosts.error());
  auto storage = build_storage_client(*hosts, runtime.storage);
  if (!storage) return fail(storage.error());

  // 3-5. Resolve.
  emit(sink, "preparing", "resolve", 0, {});
  auto resolved = resolve_download_with_session(*state.session, *runtime.download);
  if (!resolved) return fail(resolved.error());
  ResolvedDownload resolution = std::move(*resolved);
  const Totals totals{resolution.totalBytes, resolution.totalObjects};
  diagnostic("downloader: resolved session=" + text::escape_controls(resolution.sessionId) +
             " objects=" + std::to_string(totals.objects) + " bytes=" + std::to_string(totals.bytes));

  // 6-8. Plan.
  emit(sink, "preparing", "plan", 0, totals);
  auto planned = installation::build_installation_layout(destination, resolution.sessionId,
                                                         resolution.files);
  if (!planned) return fail(planned.error());
  const installation::InstallationLayout layout = std::move(*planned);
  const bool dest_exists = io.fs->stat(layout.finalRoot).has_value();
  diagnostic("downloader: planned staging=" + text::quote_for_diagnostic(layout.stagingRoot) +
             " dest_exists=" + (dest_exists ? "true" : "false"));

  // 9. Identity and record.
  const installation::InstallIdentity identity{resolution.releaseId, resolution.editionId,
                                               resolution.version, resolution.manifestSha256};
  DownloadInstallationState record{resolution.sessionId, resolution.releaseId,
                                   resolution.manifestSha256, layout.finalRoot,
                                   DownloadInstallationStatus::TRANSFERRING};

  // 10. An installation an earlier call committed takes the recovery road.
  bool recovered = false;
  if (io.fs->stat(layout.finalRoot)) {
    auto recovery = installation::check_commit_recovery(layout, identity, io);
    if (!recovery) return fail(recovery.error());
    recovered = *recovery == installation::CommitState::AlreadyCommitted;
  }

  DownloadProgress progress;
  if (!recovered) {
    // 11-14. Staging root with its journal, then the record.
    diagnostic("downloader: initializing staging");
    emit(sink, "preparing", "initialize", 0, totals);
    if (auto journal = installation::write_install_journal(layout, io); !journal) {
      return fail(journal.error());
    }
    diagnostic("downloader: persisting installation state");
    emit(sink, "preparing", "persist", 0, totals);
    if (auto saved = save_download_state(state, record); !saved) return fail(saved.error());

    // 15-17. Targets, token, byte reporter.
    const DownloadTargets targets = installation::distinct_entry_keys(layout);
    auto token = state.session->current_access_token();
    if (!token) return fail(StateError::SessionInvalid);
    diagnostic("downloader: authorizing and transferring objects");
    const std::uint64_t resume =
        resume_bytes_on_disk(*storage->seams.fileSystem, resolution, targets);
    StorageClient reporting =
        start_transfer_progress(std::move(*storage), sink, totals.bytes, totals.objects, resume);

    // 18-20. The download run.
    const DownloadWorkerContext context = new_download_worker_context(
        runtime.download, std::move(reporting), state.session, std::move(*token));
    auto ran = run_download(context, resolution, targets);
    if (!ran) return std::unexpected(std::string(download_session_error_code(ran.error())));
    progress = std::move(*ran);
    const Totals answered{progress.totalBytes, progress.totalObjects};
    emit(sink, "verifying", "verify", progress.totalBytes, answered);

    // 21. Not everything verified: the store's answer, unchanged.
    const bool complete = progress.status == "TRANSFERRED" &&
                          progress.verifiedObjects == progress.totalObjects &&
                          progress.verifiedBytes == progress.totalBytes;
    if (!complete) return progress;

    // 22-26. Commit.
    emit(sink, "finalizing", "finalize", progress.totalBytes, answered);
    const auto parent = platform::parent_path(layout.finalRoot);
    if (!parent) return fail(InstallationError::RootInvalid);
    auto volume = runtime.volume_probe->probe_volume(*parent);
    if (!volume) {
      installation::install_log(
          layout, "SystemVolumeProbe failed: " + std::string(debug_name(volume.error())), io);
      return fail(volume.error());
    }
    if (auto prepared =
            installation::prepare_installation_commit(layout, identity, volume->filesystem, io);
        !prepared) {
      installation::install_log(
          layout, "prepare_installation_commit failed: " + std::string(debug_name(prepared.error())),
          io);
      return fail(prepared.error());
    }
    if (auto committed = installation::commit_prepared_installation(layout, identity, io);
        !committed) {
      installation::install_log(
          layout,
          "commit_prepared_installation failed: " + std::string(debug_name(committed.error())), io);
      return fail(committed.error());
    }
  }

  // 27-29. Completion; the recovery road joins here. On both roads the
  // committed installation is made durable before the record claims it (an
  // earlier call that committed may have ended before its flush).
  if (auto synced = sync_committed_root(layout.finalRoot, io); !synced) return fail(synced.error());
  record.status = DownloadInstallationStatus::INSTALLED_LOCAL;
  if (auto saved = save_download_state(state, record); !saved) return fail(saved.error());
  auto confirmed = completion_confirmed(complete_installation_with_session(
      *state.session, *runtime.download, record.sessionId, record.manifestSha256));
  if (!confirmed) return fail(confirmed.error());
  std::string status = "INSTALLED_LOCAL";
  if (*confirmed == Completion::Confirmed) {
    record.status = DownloadInstallationStatus::CONFIRMED;
    if (auto stored = confirm_installation_state(state, record); !stored) {
      return fail(stored.error());
    }
    (void)installation::remove_install_staging(record.destination, record.sessionId,
                                               record.releaseId, record.manifestSha256, io);
    status = "COMPLETED";
  }

  // 30. The result.
  if (recovered) {
    return DownloadProgress{resolution.sessionId,        status,
                            resolution.verifiedObjects, resolution.verifiedBytes,
                            resolution.totalObjects,    resolution.totalBytes};
  }
  progress.status = std::move(status);
  return progress;
}

}  // namespace kestrune
