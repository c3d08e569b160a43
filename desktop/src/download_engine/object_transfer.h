// The transfer of one storage object to its target path, verified.
//
// Bytes collect in the object's part file (`part_path`), which is only ever
// appended to; an interrupted transfer continues from the part file's length
// with a Range request. The response status is judged before the first body
// byte is written, the bytes are hashed as they arrive (one SHA-256 context
// per object; only the part that was already on disk is read back, once) and
// written in whole 1 MiB buffers. Only a part file of exactly the object's
// size and digest is flushed and renamed onto the target (by the run's
// flush batch, when it gives one); one that fails the check is deleted, so
// the next run starts afresh instead of failing the same way again.
//
// Retryable failures (an expired grant, a broken or stalled connection, a
// 408, 429 or 5xx answer, a short body) start a new attempt with a fresh
// grant after a growing pause; an object gets at most 50 attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "download_engine/grant_pool.h"
#include "download_engine/object_http_client.h"
#include "download_engine/run_profile.h"
#include "download_engine/storage_client.h"
#include "platform/sleeper.h"

namespace kestrune::download_engine {

// One object of a download run and the path its verified content goes to.
struct ObjectTask : ObjectRef {
  std::string target;
};

inline constexpr std::size_t kTransferBufferSize = 1 << 20;

// Transfer buffers kept for the next object, so that a run of many small
// objects does not allocate and clear a fresh megabyte for each.
class TransferBuffers {
 public:
  std::unique_ptr<char[]> take();
  void give_back(std::unique_ptr<char[]> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

// Finished objects whose part files are complete and verified, waiting to
// be made durable and put in place together, once the transfers of their
// group, and of the groups after it up to the batch's limits, have ended.
//
// Durability: a part file is flushed before it is renamed onto its target,
// so that no target is left whose bytes never reached the disk. The flushes
// are gathered: each transfer starts its file's writeback as it ends and
// keeps the file open, and the run later flushes the batch's files side by
// side, once no transfer is writing, so that the file system commits them
// together rather than one journal transaction (or more) per file; only
// then is each file renamed. The directories are not flushed after the
// renames: a rename that a power cut loses leaves its flushed, full-length
// part file, which the next run hashes and promotes before anything else.
// The store may already have been told of the batch's objects: a part file
// that a crash cut short or spoilt fails that check, and an object whose
// part file is gone has no target, so the next run downloads it again, even
// when the store counts it verified.
class FlushBatch {
 public:
  // A finished part file of `size` bytes, still open, whose writeback has
  // been started.
  void add(std::unique_ptr<platform::WritableFile> file, std::string part, std::string target, std::uint64_t size);
  std::size_t files() const;
  std::uint64_t bytes() const;
  // Flushes and closes the part files not yet taken by another caller;
  // several threads may call it at once (and none may add meanwhile).
  void flush_files();
  // Once every file is flushed, renames each onto its target, and starts a
  // new batch. A file that could not be flushed, or renamed, is
  // LocalIoFailed; the part files that are left stay for the next run.
  std::expected<void, TransferError> put_in_place(platform::FileSystem& fs);

 private:
  struct Finished {
    std::unique_ptr<platform::WritableFile> file;
    std::string part;
    std::string target;
  };
  mutable std::mutex mutex_;
  std::vector<Finished> finished_;
  std::uint64_t bytes_ = 0;
  std::size_t next_to_flush_ = 0;
  bool flush_failed_ = false;
};

// What the download run shares with the transfers of one run: a flag that
// stops them (a transfer in flight ends soon after it is raised), the run's
// sleeper, whose cancellation ends every pause at once, its buffers, the
// profile that measures it, if any, and the batch that takes finished part
// files. Without a batch, a transfer flushes and renames its own part file.
struct TransferControl {
  const std::atomic<bool>* cancel = nullptr;
  platform::Sleeper* sleeper = nullptr;
  TransferBuffers* buffers = nullptr;
  RunProfile* profile = nullptr;
  FlushBatch* flush = nullptr;
};
inline constexpr int kMaxAttempts = 50;
inline constexpr std::chrono::milliseconds kMaxRetryPause{60'000};

std::unique_ptr<char[]> alloc_transfer_buffer();

// Brings the task's object to its target. A cancelled transfer ends with
// TransferInterrupted.
std::expected<void, TransferError> download_object(const StorageClient& storage, const ObjectTask& task,
                                                   GrantSource& pool, const TransferControl& control = {});

enum class StatusVerdict : std::uint8_t { Continue, Retry };

// 403 and 404 end the object; 408, 429 and 5xx retry; otherwise a fresh
// request wants 200, and a resumed one 206 with a Content-Range that starts
// at the offset and names the object's size.
std::expected<StatusVerdict, TransferError> check_response_status(const ResponseHead& response,
                                                                  std::uint64_t offset, std::uint64_t sizeBytes);

// Length, then SHA-256 of a file against the task. Deletes nothing.
std::expected<void, TransferError> verify_existing_object(platform::FileSystem& fs, const std::string& path,
                                                          const ObjectTask& task);

// The pause after attempt `attempt` failed: 1 s doubled per attempt, plus a
// jitter of up to as much again taken from the sub-second part of the time,
// never more than a minute.
std::chrono::milliseconds retry_pause(int attempt, std::uint64_t subsecondNanos);

}  // namespace kestrune::download_engine
