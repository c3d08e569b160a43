#include "download_engine/download_run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "download_engine/engine_files.h"
#include "platform/directories.h"
#include "platform/part_path.h"
#include "platform/path_components.h"

namespace kestrune {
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
  explicit FirstObjects(const ResolvedDownload& resolution) {
    for (const auto& object : resolution.objects) by_id_.try_emplace(object.storageObjectId, &object);
  }
  const ResolvedObject* find(const std::string& id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const ResolvedObject*> by_id_;
};

bool exists(platform::FileSystem& fs, const std::string& path) { return fs.lstat(path).has_value(); }

ObjectTask task_for(const ResolvedObject& object, const std::string& target) {
  return ObjectTask{static_cast<const ObjectRef&>(object), target};
}

// What an earlier run left: a complete part file is checked and promoted
// (never renamed unhashed; one that fails the check is deleted), and a
// missing empty object gets its empty target.
void settle_targets(platform::FileSystem& fs, const FirstObjects& objects,
                    const DownloadTargets& targets) {
  std::set<std::string> renamed_in;
  for (const auto& [id, target] : targets) {
    if (exists(fs, target)) continue;
    const ResolvedObject* object = objects.find(id);
    const std::string part = platform::part_path(target);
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
      if (!platform::create_dir_all(fs, platform::containing_directory(target),
                                    platform::Durability::Durable)) {
        continue;
      }
      if (auto file = fs.open_writable(target, platform::WriteMode::CreateNew)) (void)(*file)->close();
    }
  }
  for (const auto& dir : renamed_in) (void)fs.sync_directory(dir);
}

bool all_targets_present(platform::FileSystem& fs, const FirstObjects& objects,
                         const DownloadTargets& targets) {
  return std::all_of(targets.begin(), targets.end(), [&](const auto& entry) {
    if (exists(fs, entry.second)) return true;
    const ResolvedObject* object = objects.find(entry.first);
    return object == nullptr || object->sizeBytes == 0;
  });
}

DownloadProgress own_answer(const ResolvedDownload& resolution) {
  return DownloadProgress{resolution.sessionId,       DownloadStatus::Transferred,
                          resolution.verifiedObjects, resolution.verifiedBytes,
                          resolution.totalObjects,    resolution.totalBytes};
}

// The first real failure of a run, and the switch that stops everything
// else: hand-out of tasks, transfers in flight, pauses.
class RunStop {
 public:
  explicit RunStop(std::unique_ptr<platform::Sleeper> sleeper) : sleeper_(std::move(sleeper)) {}

  void fail(TransferError error) {
    {
      std::lock_guard lock(mutex_);
      if (!first_) first_ = error;
    }
    stop();
  }
  void stop() {
    if (!stopping_.exchange(true)) sleeper_->cancel();
  }
  std::optional<TransferError> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  TransferControl control() { return TransferControl{&stopping_, sleeper_.get(), &buffers_}; }

 private:
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::Sleeper> sleeper_;
  TransferBuffers buffers_;
  std::mutex mutex_;
  std::optional<TransferError> first_;
};

void worker_thread(const StorageClient& storage, ObjectQueue& queue, GrantPool& pool,
                   RunStop& stop) {
  try {
    auto done = run_download_worker(storage, queue, pool, stop.control());
    if (!done) stop.fail(done.error());
  } catch (...) {
    // A worker that ends abnormally must not take the process with it.
    stop.fail(TransferError::TransferInterrupted);
  }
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
  for (const ObjectRef& r : requests) ids.push_back(r.storageObjectId);
  auto grants = request_grant_batch(pool.access(), pool.sessionId(), ids);
  if (!grants) return std::unexpected(DownloadSessionError(grants.error()));
  for (auto& grant : *grants) {
    const bool requested = std::any_of(requests.begin(), requests.end(),
                                       [&](const ObjectRef& r) { return grant_matches(grant, r); });
    if (!requested) return session_state_invalid();
    pool.put(std::move(grant));
  }
  return {};
}

// Downloads one group on its own workers; the first failure is returned
// after every worker has been joined. The workers share the run's storage
// client, which outlives them.
std::expected<void, TransferError> download_group(const StorageClient& storage,
                                                  std::vector<ObjectTask> tasks, GrantPool& pool,
                                                  RunStop& stop) {
  ObjectQueue queue;
  for (auto& task : tasks) queue.tasks.push_back(std::move(task));
  const std::size_t count = std::min(queue.tasks.size(), kMaxWorkers);
  std::vector<std::thread> workers;
  workers.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      workers.emplace_back(worker_thread, std::cref(storage), std::ref(queue), std::ref(pool), std::ref(stop));
    }
  } catch (...) {
    stop.stop();
    for (auto& worker : workers) worker.join();
    throw;
  }
  for (auto& worker : workers) worker.join();
  if (auto error = stop.first()) return std::unexpected(*error);
  return {};
}

// The directories whose entries the group changed, flushed once before the
// store is told the group's objects are verified.
bool sync_group_directories(platform::FileSystem& fs, const std::vector<ObjectTask>& tasks) {
  std::set<std::string> dirs;
  for (const auto& task : tasks) dirs.insert(platform::containing_directory(task.target));
  return std::all_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
    return fs.sync_directory(dir).has_value();
  });
}

}  // namespace

DownloadWorkerContext new_download_worker_context(std::shared_ptr<const DownloadApiClient> apiClient,
                                                  StorageClient storage,
                                                  std::shared_ptr<const SessionProvider> sessionProvider,
                                                  std::string accessToken) {
  return DownloadWorkerContext{
      std::move(storage),
      std::make_shared<ApiAccess>(std::move(apiClient), std::move(sessionProvider), std::move(accessToken))};
}

std::expected<void, TransferError> run_download_worker(const StorageClient& storage,
                                                       ObjectQueue& queue, GrantSource& pool,
                                                       const TransferControl& control) {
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

std::expected<DownloadProgress, DownloadSessionError> run_download(
    const DownloadWorkerContext& context, ResolvedDownload resolution, const DownloadTargets& targets) {
  platform::Env& env = *context.storage.env;
  platform::FileSystem& fs = env.files();

  const FirstObjects first_objects(resolution);
  settle_targets(fs, first_objects, targets);

  if (all_targets_present(fs, first_objects, targets) &&
      resolution.verifiedObjects == resolution.totalObjects) {
    if (resolution.verifiedBytes != resolution.totalBytes) {
      return session_state_invalid();
    }
    return own_answer(resolution);
  }

  std::vector<const ResolvedObject*> pending;
  for (const auto& object : resolution.objects) {
    if (object.state != ObjectState::Verified) {
      pending.push_back(&object);
      continue;
    }
    const auto target = targets.find(object.storageObjectId);
    if (target != targets.end() && !exists(fs, target->second) && object.sizeBytes != 0) {
      pending.push_back(&object);
    }
  }
  if (pending.empty()) return own_answer(resolution);

  GrantPool pool(resolution.sessionId, context.access);
  RunStop stop(env.new_sleeper());
  std::optional<DownloadProgress> latest;

  for (std::size_t start = 0; start < pending.size(); start += kGroupSize) {
    const std::size_t end = std::min(pending.size(), start + kGroupSize);
    std::vector<ObjectTask> tasks;
    std::vector<ObjectRef> refs;
    std::vector<ObjectRef> grant_requests;
    for (std::size_t i = start; i < end; ++i) {
      const ResolvedObject& object = *pending[i];
      const auto target = targets.find(object.storageObjectId);
      if (target == targets.end()) return session_state_invalid();
      tasks.push_back(task_for(object, target->second));
      if (!exists(fs, target->second)) grant_requests.push_back(object);
      refs.push_back(object);
    }

    if (auto primed = prime_grants(env, pool, grant_requests); !primed) {
      return std::unexpected(primed.error());
    }

    if (auto done = download_group(context.storage, tasks, pool, stop); !done) {
      return std::unexpected(DownloadSessionError(done.error()));
    }
    if (!sync_group_directories(fs, tasks)) {
      return std::unexpected(DownloadSessionError(TransferError::LocalIoFailed));
    }
    auto verified = verify_objects_with_renewal(*context.access, resolution.sessionId, refs);
    if (!verified) return std::unexpected(DownloadSessionError(verified.error()));
    latest = std::move(*verified);
  }
  return std::move(*latest);
}

std::uint64_t resume_bytes_on_disk(platform::FileSystem& fs, const ResolvedDownload& resolution,
                                   const DownloadTargets& targets) {
  const auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  std::uint64_t on_disk = 0;
  // Verified bytes that the run fetches again because their target is gone:
  // they count as they arrive (from the part file on), not through the store.
  std::uint64_t fetched_again = 0;
  for (const auto& object : resolution.objects) {
    const auto target = targets.find(object.storageObjectId);
    if (target == targets.end()) continue;
    if (object.state == ObjectState::Verified) {
      if (object.sizeBytes == 0 || exists(fs, target->second)) continue;
      fetched_again = add(fetched_again, object.sizeBytes);
    }
    // The target when it is there (links followed), else its part file; then
    // only a regular file of the file's own, no longer than the object.
    const std::string chosen =
        fs.stat(target->second) ? target->second : platform::part_path(target->second);
    const auto info = fs.lstat(chosen);
    if (info && info->kind == platform::FileKind::Regular && info->size <= object.sizeBytes) {
      on_disk = add(on_disk, info->size);
    }
  }
  const std::uint64_t verified =
      resolution.verifiedBytes > fetched_again ? resolution.verifiedBytes - fetched_again : 0;
  return std::min(resolution.totalBytes, add(on_disk, verified));
}

}  // namespace kestrune
