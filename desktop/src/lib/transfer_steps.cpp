#include "lib/transfer_steps.h"

#include "platform/config.h"

namespace kestrune {

void JobContext::emit(TransferStep step, std::uint64_t received, JobTotals totals) const {
  sink_(new_transfer_progress(step, received, totals.bytes, totals.objects));
}

JobResult<StorageClient> job_storage_client(const JobContext& job) {
  auto hosts = config::r2_download_hosts_from_env(*job.runtime().environment);
  if (!hosts) return std::unexpected(hosts.error());
  auto storage = build_storage_client(*hosts, job.env(), job.runtime().storage);
  if (!storage) return std::unexpected(storage.error());
  return std::move(*storage);
}

JobResult<std::shared_ptr<StoreSession>> job_store_session(const JobContext& job) {
  auto store = std::make_shared<StoreSession>(job.state().session, job.runtime().download);
  if (!store->token()) return std::unexpected(StateError::SessionInvalid);
  return store;
}

JobResult<DownloadProgress> transfer_objects(const JobContext& job, StorageClient storage,
                                             std::shared_ptr<StoreSession> store,
                                             const ResolvedDownload& resolution, const DownloadTargets& targets) {
  const std::uint64_t resume = resume_bytes_on_disk(job.env().files(), resolution, targets);
  StorageClient reporting = start_transfer_progress(std::move(storage), job.sink(), resolution.totalBytes,
                                                    resolution.totalObjects, resume);
  const DownloadWorkerContext context{std::move(reporting), std::move(store)};
  auto ran = run_download(context, resolution, targets);
  if (!ran) return std::unexpected(job_error(ran.error()));
  return std::move(*ran);
}

bool transfer_complete(const DownloadProgress& progress) {
  return progress.status == DownloadStatus::Transferred && progress.verifiedObjects == progress.totalObjects &&
         progress.verifiedBytes == progress.totalBytes;
}

}  // namespace kestrune
