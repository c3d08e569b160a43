#include "download_engine/download_run.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "download_engine/batch_placer.h"
#include "download_engine/engine_files.h"
#include "download_engine/worker_crew.h"
#include "platform/directories.h"
#include "platform/path_components.h"

namespace kestrune::download_engine {
namespace {

constexpr std::size_t kGroupSize = 4;
constexpr std::size_t kMaxWorkers = 4;
constexpr std::size_t kGrantBatch = 25;

// (A copy of a constant: GCC 12 warns about the empty alternative when it is
// built in place.)
std::unexpected<DownloadSessionError> session_state_invalid() {
  static const DownloadSessionError invalid{SessionStateInvalid{}};
  return std::unexpected(invalid);
}

// The first entry of the resolution's objects for each id.
class FirstObjects {
 public:
  explicit FirstObjects(const download_api::ResolvedDownload& resolution) {
    for (const auto& object : resolution.objects) by_id_.try_emplace(object.storageObjectId.text(), &object);
  }
  const download_api::ResolvedObject* find(const ObjectId& id) const {
    const auto it = by_id_.find(id.text());
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const download_api::ResolvedObject*> by_id_;
};

bool exists(platform::FileSystem& fs, const std::string& path) { return fs.lstat(path).has_value(); }

ObjectTask task_for(const download_api::ResolvedObject& object, const std::string& target) {
  return ObjectTask{static_cast<const ObjectRef&>(object), target};
}

// What an earlier run left: a complete part file is checked and promoted
// (never renamed unhashed; one that fails the check is deleted), and a
// missing empty object gets its empty target.
void settle_targets(platform::FileSystem& fs, const FirstObjects& objects, const DownloadTargets& targets) {
  std::set<std::string> renamed_in;
  for (const auto& [id, target] : targets) {
    if (exists(fs, target)) continue;
    const download_api::ResolvedObject* object = objects.find(id);
    const std::string part = part_file_of(target);
    if (const auto info = fs.lstat(part)) {
      if (object == nullptr || info->size != object->sizeBytes) continue;
      const auto verified = verify_existing_object(fs, part, task_for(*object, target));
      if (!verified) {
        if (verified.error() != TransferError::LocalIoFailed) (void)fs.remove_file(part);
        continue;
      }
      if (sync_existing_file(fs, part) && fs.rename_no_replace(part, target)) {
        renamed_in.insert(platform::containing_directory(target));
      }
      continue;
    }
    if (object != nullptr && object->sizeBytes == 0) {
      if (!platform::create_dir_all(fs, platform::containing_directory(target), platform::Durability::Durable)) {
        continue;
      }
      if (auto file = fs.open_writable(target, platform::WriteMode::CreateNew)) (void)(*file)->close();
    }
  }
  for (const auto& dir : renamed_in) (void)fs.sync_directory(dir);
}

bool all_targets_present(platform::FileSystem& fs, const FirstObjects& objects, const DownloadTargets& targets) {
  return std::all_of(targets.begin(), targets.end(), [&](const auto& entry) {
    if (exists(fs, entry.second)) return true;
    const download_api::ResolvedObject* object = objects.find(entry.first);
    return object == nullptr || object->sizeBytes == 0;
  });
}

download_api::DownloadProgress own_answer(const download_api::ResolvedDownload& resolution) {
  return download_api::DownloadProgress{resolution.sessionId,       download_api::DownloadStatus::Transferred,
                                        resolution.verifiedObjects, resolution.verifiedBytes,
                                        resolution.totalObjects,    resolution.totalBytes};
}

// One grant request for the objects of a group whose targets are missing;
// a group is small enough for a single request.
static_assert(kGroupSize <= kGrantBatch);
std::expected<void, DownloadSessionError> prime_grants(platform::Env& env, GrantPool& pool,
                                                       const std::vector<ObjectRef>& requests) {
  if (requests.empty()) {
    env.diagnostic("downloader: skipping grants; all chunk targets already exist");
    return {};
  }
  env.diagnostic("downloader: priming " + std::to_string(requests.size()) + " signed URL grants");
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (const ObjectRef& r : requests) ids.push_back(r.storageObjectId.str());
  auto grants = pool.store().authorize_objects(pool.sessionId().text(), ids);
  if (!grants) return std::unexpected(DownloadSessionError(grants.error()));
  for (auto& grant : *grants) {
    const bool requested = std::any_of(requests.begin(), requests.end(),
                                       [&](const ObjectRef& r) { return grant_matches(grant, r); });
    if (!requested) return session_state_invalid();
    pool.put(std::move(grant));
  }
  return {};
}

// Finished files of groups of small objects, flushed together. For a
// small object a flush of its own costs more than its transfer, so those
// groups leave their files to the gathering batch, which is handed over to
// be flushed and put in place behind the run's back once it holds enough
// files or bytes, before a group holding a larger object, when the run ends
// and when it fails: the flushes of many groups then go to the disk
// together, while the next groups are already on their way. A group holding
// a larger object has each file flushed and put in place as its transfer
// ends, so that its small objects are in place while a large one is still
// on its way.
//
// The store hears of every group as soon as its transfers have ended, before
// the batch is flushed: it must never see a group authorised before the one
// ahead of it was reported. A crash in between costs nothing that a rerun
// trusts: a file of the batch becomes its target only once flushed, so the
// rerun finds its part file, hashes it before promoting it, and fetches the
// object again when it is short, wrong or gone, whatever the store counts
// as verified. The run answers only once every batch is in place.
constexpr std::uint64_t kSmallObjectBytes = 256 * 1024;
constexpr std::size_t kFlushBatchFiles = 64;
constexpr std::uint64_t kFlushBatchBytes = 4ULL << 20;

bool batch_full(const FlushBatch& batch) {
  return batch.files() >= kFlushBatchFiles || batch.bytes() >= kFlushBatchBytes;
}

// Every batch handed over and in place: the first failure, if any.
std::expected<void, DownloadSessionError> place_every_batch(BatchPlacer& placer) {
  auto handed = placer.hand_over();
  auto placed = placer.wait();
  if (!handed) return std::unexpected(DownloadSessionError(handed.error()));
  if (!placed) return std::unexpected(DownloadSessionError(placed.error()));
  return {};
}

}  // namespace

std::expected<void, TransferError> run_download_worker(const StorageClient& storage, ObjectQueue& queue,
                                                       GrantSource& pool, const TransferControl& control) {
  for (;;) {
    if (control.cancel != nullptr && control.cancel->load()) return {};
    ObjectTask task;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.tasks.empty()) return {};
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    if (auto done = download_object(storage, task, pool, control); !done) return done;
  }
}

std::expected<download_api::DownloadProgress, DownloadSessionError> run_download(
    const DownloadWorkerContext& context, const download_api::ResolvedDownload& resolution,
    const DownloadTargets& targets) {
  platform::Env& env = *context.storage.env;
  platform::FileSystem& fs = env.files();

  const FirstObjects first_objects(resolution);
  settle_targets(fs, first_objects, targets);

  if (all_targets_present(fs, first_objects, targets) && resolution.verifiedObjects == resolution.totalObjects) {
    if (resolution.verifiedBytes != resolution.totalBytes) {
      return session_state_invalid();
    }
    return own_answer(resolution);
  }

  std::vector<const download_api::ResolvedObject*> pending;
  for (const auto& object : resolution.objects) {
    if (object.state != download_api::ObjectState::Verified) {
      pending.push_back(&object);
      continue;
    }
    const auto target = targets.find(object.storageObjectId);
    if (target != targets.end() && !exists(fs, target->second) && object.sizeBytes != 0) {
      pending.push_back(&object);
    }
  }
  if (pending.empty()) return own_answer(resolution);

  GrantPool pool(resolution.sessionId, context.store);
  RunProfile* const profile = context.profile;
  RunStop stop(env.new_sleeper(), profile);
  WorkerCrew crew(env, stop);
  BatchPlacer placer(env, stop, profile);
  std::optional<download_api::DownloadProgress> latest;
  const auto hand_over = [&]() -> std::expected<void, DownloadSessionError> {
    if (auto handed = placer.hand_over(); !handed) return std::unexpected(DownloadSessionError(handed.error()));
    return {};
  };

  // A run that ends early still puts in place what the batches hold, so
  // that the next run finds it; the failure is the run's answer.
  const auto fail =
      [&](DownloadSessionError error) -> std::expected<download_api::DownloadProgress, DownloadSessionError> {
    (void)place_every_batch(placer);
    return std::unexpected(std::move(error));
  };

  // One group at a time: its grants, its transfers, its report; the next
  // group is authorised only once the store has answered the report.
  for (std::size_t start = 0; start < pending.size(); start += kGroupSize) {
    const std::size_t end = std::min(pending.size(), start + kGroupSize);
    ObjectQueue queue;
    std::vector<ObjectRef> refs;
    std::vector<ObjectRef> grant_requests;
    bool small = true;
    for (std::size_t i = start; i < end; ++i) {
      const download_api::ResolvedObject& object = *pending[i];
      const auto target = targets.find(object.storageObjectId);
      if (target == targets.end()) return fail(session_state_invalid().error());
      queue.tasks.push_back(task_for(object, target->second));
      if (!exists(fs, target->second)) grant_requests.push_back(object);
      refs.push_back(object);
      small = small && object.sizeBytes <= kSmallObjectBytes;
    }
    if (!small) {
      if (auto handed = hand_over(); !handed) return fail(handed.error());
    }

    if (profile != nullptr) profile->groups.fetch_add(1, std::memory_order_relaxed);
    {
      const ProfileSpan authorizing(profile, &RunProfile::authorizeNanos, env);
      if (auto primed = prime_grants(env, pool, grant_requests); !primed) return fail(primed.error());
    }
    {
      const ProfileSpan transferring(profile, &RunProfile::workersNanos, env);
      FlushBatch* const batch = small ? &placer.gathering() : nullptr;
      const std::function<void()> transfer = [&] {
        TransferControl control = stop.control();
        control.flush = batch;
        auto done = run_download_worker(context.storage, queue, pool, control);
        if (!done) stop.fail(done.error());
      };
      crew.run(transfer, std::min(queue.tasks.size(), kMaxWorkers), profile);
    }
    // A group that failed is not reported; what it finished goes in place
    // with the batch, so that the next run finds those targets.
    if (auto error = stop.first()) return fail(DownloadSessionError(*error));
    {
      const ProfileSpan reporting(profile, &RunProfile::verifyNanos, env);
      auto verified = context.store->verify_objects(resolution.sessionId.text(), refs);
      if (!verified) return fail(DownloadSessionError(verified.error()));
      latest = std::move(*verified);
    }
    if (batch_full(placer.gathering())) {
      if (auto handed = hand_over(); !handed) return fail(handed.error());
    }
  }
  if (auto placed = place_every_batch(placer); !placed) return std::unexpected(placed.error());
  return std::move(*latest);
}

std::uint64_t resume_bytes_on_disk(platform::FileSystem& fs, const download_api::ResolvedDownload& resolution,
                                   const DownloadTargets& targets) {
  const auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  std::uint64_t on_disk = 0;
  // Verified bytes that the run fetches again because their target is gone:
  // they count as they arrive (from the part file on), not through the store.
  std::uint64_t fetched_again = 0;
  for (const auto& object : resolution.objects) {
    const auto target = targets.find(object.storageObjectId);
    if (target == targets.end()) continue;
    if (object.state == download_api::ObjectState::Verified) {
      if (object.sizeBytes == 0 || exists(fs, target->second)) continue;
      fetched_again = add(fetched_again, object.sizeBytes);
    }
    // The target when it is there (links followed), else its part file; then
    // only a regular file of the file's own, no longer than the object.
    const std::string chosen = fs.stat(target->second) ? target->second : part_file_of(target->second);
    const auto info = fs.lstat(chosen);
    if (info && info->kind == platform::FileKind::Regular && info->size <= object.sizeBytes) {
      on_disk = add(on_disk, info->size);
    }
  }
  const std::uint64_t verified = resolution.verifiedBytes > fetched_again ? resolution.verifiedBytes - fetched_again
                                                                          : 0;
  return std::min(resolution.totalBytes, add(on_disk, verified));
}

}  // namespace kestrune::download_engine
