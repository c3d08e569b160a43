/*
 * Holds the steps a transfer job calls in turn: build the storage client, open the store session,
 * then move the objects and judge the result. The first two return early with a JobError, so a bad
 * setting or missing token ends the job before transfer_objects takes over both.
 */
#include "lib/transfer_steps.h"

#include "platform/config.h"

namespace kestrune::lib {

void JobContext::emit(download_engine::TransferStep step, std::uint64_t received, JobTotals totals) const {
  sink_(download_engine::new_transfer_progress(step, received, totals.bytes, totals.objects));
}

JobResult<download_engine::StorageClient> job_storage_client(const JobContext& job) {
  auto hosts = config::r2_download_hosts_from_env(*job.runtime().environment);
  if (!hosts) return std::unexpected(hosts.error());
  auto storage = download_engine::build_storage_client(*hosts, job.env(), job.runtime().storage);
  if (!storage) return std::unexpected(storage.error());
  return std::move(*storage);
}

JobResult<std::shared_ptr<download_api::StoreSession>> job_store_session(const JobContext& job) {
  auto store = std::make_shared<download_api::StoreSession>(job.state().session, job.runtime().download);
  // Checked up front, so a missing token fails here and not in the middle of a transfer.
  if (!store->token()) return std::unexpected(StateError::SessionInvalid);
  return store;
}

JobResult<download_api::DownloadProgress> transfer_objects(const JobContext& job,
                                                           download_engine::StorageClient storage,
                                                           std::shared_ptr<download_api::StoreSession> store,
                                                           const download_api::ResolvedDownload& resolution,
                                                           const download_engine::DownloadTargets& targets) {
  // Measured before run_download writes to these targets, so it covers only what was there
  // beforehand.
  const std::uint64_t resume = download_engine::resume_bytes_on_disk(job.env().files(), resolution, targets);
  // Takes over the plain client; the download must use the returned one, or its bytes would go
  // unreported.
  download_engine::StorageClient reporting = download_engine::start_transfer_progress(
      std::move(storage), job.sink(), resolution.totalBytes, resolution.totalObjects, resume);
  const download_engine::DownloadWorkerContext context{std::move(reporting), std::move(store)};
  auto ran = download_engine::run_download(context, resolution, targets);
  if (!ran) return std::unexpected(job_error(ran.error()));
  return std::move(*ran);
}

bool transfer_complete(const download_api::DownloadProgress& progress) {
  // All three must hold: Transferred with 20 of 30 bytes verified is still incomplete.
  return progress.status == download_api::DownloadStatus::Transferred &&
         progress.verifiedObjects == progress.totalObjects && progress.verifiedBytes == progress.totalBytes;
}

}  // namespace kestrune::lib
