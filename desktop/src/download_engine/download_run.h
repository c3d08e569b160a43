// One download run: every storage object of a resolved download brought
// onto the local disk, verified, and reported to the store.
//
// The run tidies what an earlier run left, answers at once when nothing is
// left to do, and otherwise works through the pending objects in groups of
// at most 4: one grant request per group, up to 4 worker threads taking the
// group's object tasks from a mutex-guarded queue, then one verification
// report, answered before the next group is authorised (groups never
// overlap). Small objects' files are flushed in batches of several groups,
// behind the run's back while the next groups go on, and become targets
// only once flushed; the run answers once every batch is in place. The
// first failure stops the hand-out of work, cancels the transfers and
// pauses in flight and is returned once every worker has been joined:
// nothing of a run is left running when it returns.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "download_api/records.h"
#include "download_api/store_session.h"
#include "download_engine/grant_pool.h"
#include "download_engine/object_transfer.h"
#include "download_engine/storage_client.h"

namespace kestrune::download_engine {

// Storage-object id to the path where its verified content must end up.
using DownloadTargets = std::map<ObjectId, std::string>;

// What a transfer job hands to the download run: the storage client and
// the store session the job opened just before, which the run shares with
// its workers and grant pool. A benchmark attaches a profile to learn where
// the run's time goes.
struct DownloadWorkerContext {
  StorageClient storage;
  std::shared_ptr<download_api::StoreSession> store;
  RunProfile* profile = nullptr;
};

// Blocking; starts its own worker threads. The answer is the store's answer
// to the last verification, or the run's own "TRANSFERRED" record when
// nothing was left to fetch.
//
// When a worker thread cannot be started the run stops the others, joins
// them and lets the std::system_error through: the job's thread ends
// abnormally, as it would without a thread to run on.
std::expected<download_api::DownloadProgress, DownloadSessionError> run_download(
    const DownloadWorkerContext& context, const download_api::ResolvedDownload& resolution,
    const DownloadTargets& targets);

// The body of one worker thread: takes object tasks from the queue until it is
// empty or the run stops.
struct ObjectQueue {
  std::mutex mutex;
  std::deque<ObjectTask> tasks;
};
std::expected<void, TransferError> run_download_worker(const StorageClient& storage, ObjectQueue& queue,
                                                       GrantSource& pool, const TransferControl& control = {});

// The bytes a transfer job starts from: the verified bytes the store counts,
// plus, for each object the run will fetch, the size of its target (or,
// when there is none, of its part file) when that is a regular file no
// larger than the object; never more than the total. An object the store
// counts as verified whose target is gone is fetched again: it counts by
// its part file, not by the store, so no byte is counted twice.
std::uint64_t resume_bytes_on_disk(platform::FileSystem& fs, const download_api::ResolvedDownload& resolution,
                                   const DownloadTargets& targets);

}  // namespace kestrune::download_engine
