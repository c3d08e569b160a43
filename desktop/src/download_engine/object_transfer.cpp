/*
 * Brings one object to its target path. download_object settles an existing target or an empty
 * object itself and otherwise loops: take a grant, let run_attempt make one request, pause, try
 * again. The part file is the resume point: its size is the next offset, and RunningDigest carries
 * the hash of those bytes from one attempt to the next. AttemptSink judges the head and appends
 * the body; run_attempt checks size and digest before the rename onto the target. With a
 * FlushBatch the rename waits for flush_files and then put_in_place.
 */
#include "download_engine/object_transfer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "common/url.h"
#include "download_engine/engine_files.h"
#include "net/http_wire.h"
#include "platform/directories.h"
#include "platform/file_digest.h"
#include "platform/path_components.h"

namespace kestrune::download_engine {
namespace {

using platform::FileSystem;

// Retry sends download_object round its loop with another grant; an error in AttemptResult is
// final and ends the object.
enum class AttemptEnd : std::uint8_t { Retry, Done };
using AttemptResult = std::expected<AttemptEnd, TransferError>;

// The grant's URL, re-serialised by the URL parser, so the host that was
// checked is the host that curl contacts.
std::expected<std::string, TransferError> checked_url(const std::string& text,
                                                      const std::vector<std::string>& allowedHosts) {
  const auto parsed = url::parse(text);
  // Only a plain https URL passes: a domain name from the allowed list, with no user, password or
  // explicit port.
  if (!parsed || parsed->host.empty() || parsed->scheme != "https" || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->port.has_value() || parsed->host_kind != url::Url::HostKind::Domain ||
      !host_allowed(parsed->host, allowedHosts)) {
    return std::unexpected(TransferError::UrlForbidden);
  }
  return parsed->href();
}

// The grant's signed headers as request lines; a later name replaces an
// earlier one.
std::expected<std::vector<std::pair<std::string, std::string>>, TransferError> checked_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [raw_name, value] : headers) {
    std::string name = text::ascii_lowercase(raw_name);
    // The prefix test runs on the lower-cased name and keeps a grant from setting fields such as
    // Host or Range, the last of which run_attempt adds itself.
    if (!name.starts_with("x-amz-") || !net::is_valid_header_name(name) || !net::is_valid_header_value(value)) {
      return std::unexpected(TransferError::HeaderForbidden);
    }
    const auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (same != out.end()) {
      same->second = value;
    } else {
      out.emplace_back(std::move(name), value);
    }
  }
  return out;
}

// The object's digest so far: the context and how many bytes of the part
// file it has taken in.
struct RunningDigest {
  // hash covers exactly the first length bytes of the object; the two have to change together, or
  // a resumed attempt would end in a wrong digest.
  Sha256 hash;
  std::uint64_t length = 0;
};

// Brings the context to the part file's first `offset` bytes: nothing to do
// when it already holds them (the usual case after an attempt of this run),
// otherwise they are read back once.
std::expected<void, TransferError> catch_up_digest(FileSystem& fs, const std::string& part, std::uint64_t offset,
                                                   RunningDigest& digest, char* buffer) {
  if (digest.length == offset) return {};
  // A hash cannot be wound back, so when the lengths differ it starts again from the first byte.
  digest = RunningDigest{};
  if (offset == 0) return {};
  auto file = fs.open_readable(part, /*follow_links=*/false);
  if (!file) return std::unexpected(TransferError::LocalIoFailed);
  while (digest.length < offset) {
    // The last read is cut to what is left, so bytes beyond offset do not enter the hash.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kTransferBufferSize, offset - digest.length));
    auto n = (*file)->read(buffer, want);
    // A read of 0 bytes means the file ended before offset. The half-filled digest is dropped so
    // that it cannot pass for a finished one.
    if (!n || *n == 0) {
      digest = RunningDigest{};
      return std::unexpected(TransferError::LocalIoFailed);
    }
    digest.hash.update(buffer, *n);
    digest.length += *n;
  }
  return {};
}

// Receives one response: judges the head, then hashes the body as it
// arrives and writes it to the part file in whole buffers.
class AttemptSink final : public ResponseSink {
 public:
  AttemptSink(FileSystem& fs, const std::string& part, std::uint64_t offset, std::uint64_t size,
              RunningDigest& digest, char* buffer, const std::function<void(std::uint64_t)>& progress)
      : fs_(fs), part_(part), offset_(offset), size_(size), digest_(digest), buffer_(buffer), progress_(progress) {}

  bool on_head(const ResponseHead& head) override {
    // Both refusals return false and reach the caller as StoppedBySink; run_attempt tells them
    // apart by error() and retry().
    auto verdict = check_response_status(head, offset_, size_);
    if (!verdict) return fail(verdict.error());
    if (*verdict == StatusVerdict::Retry) {
      retry_ = true;
      return false;
    }
    // Opened only once the head is accepted, so a refused response leaves the part file alone.
    // Append mode puts the body right after the offset bytes already there.
    auto file = fs_.open_writable(part_, platform::WriteMode::Append);
    if (!file) return fail(TransferError::LocalIoFailed);
    file_ = std::move(*file);
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    // offset_ + received_ stays at or below size_, so the subtraction cannot wrap. With size 10,
    // offset 4 and 3 bytes received, a piece of 3 fits and one of 4 is an overflow.
    if (size > size_ - offset_ - received_) {
      overflow_ = true;
      return fail(TransferError::SizeMismatch);
    }
    // The digest may run ahead of the file while bytes sit in the buffer. A failed write is a
    // final error, so such a digest is not used for another attempt.
    digest_.hash.update(data, size);
    digest_.length += size;
    received_ += size;
    while (size > 0) {
      const std::size_t take = std::min(size, kTransferBufferSize - buffered_);
      std::memcpy(buffer_ + buffered_, data, take);
      buffered_ += take;
      data += take;
      size -= take;
      // A successful flush sets buffered_ back to 0, so the next round has room again and the loop
      // moves on.
      if (buffered_ == kTransferBufferSize && !flush()) return false;
    }
    return true;
  }

  // Writes what is buffered; every write is one progress report.
  bool flush() {
    // With nothing buffered this succeeds even when no file was opened.
    if (buffered_ == 0) return true;
    if (!file_ || !file_->append(std::string_view(buffer_, buffered_))) {
      return fail(TransferError::LocalIoFailed);
    }
    const std::uint64_t written = buffered_;
    buffered_ = 0;
    if (progress_) progress_(written);
    return true;
  }

  // Starts the file's writeback and hands the open file over, for a flush
  // later on; none when no file was opened. The writeback is only a head
  // start (some file systems refuse it); the flush reports what fails.
  std::unique_ptr<platform::WritableFile> keep_open() {
    if (file_) (void)file_->start_writeback();
    return std::move(file_);
  }

  // True when no file is open, so a second call does nothing. A failed sync does not skip the
  // close, and either failure is recorded as LocalIoFailed.
  bool close(bool durable) {
    if (!file_) return true;
    bool ok = true;
    if (durable && !file_->sync()) ok = false;
    if (!file_->close()) ok = false;
    file_.reset();
    if (!ok) fail(TransferError::LocalIoFailed);
    return ok;
  }

  std::optional<TransferError> error() const { return error_; }
  bool retry() const { return retry_; }
  bool overflow() const { return overflow_; }
  std::uint64_t received() const { return received_; }

 private:
  bool fail(TransferError error) {
    // The first error is kept, so a later failure while cleaning up cannot hide the cause.
    if (!error_) error_ = error;
    return false;
  }

  FileSystem& fs_;
  const std::string& part_;
  const std::uint64_t offset_;
  const std::uint64_t size_;
  RunningDigest& digest_;
  char* buffer_;
  const std::function<void(std::uint64_t)>& progress_;
  std::unique_ptr<platform::WritableFile> file_;
  std::size_t buffered_ = 0;
  std::uint64_t received_ = 0;
  std::optional<TransferError> error_;
  bool retry_ = false;
  bool overflow_ = false;
};

// Renames a verified part file onto its target.
AttemptResult promote(FileSystem& fs, const std::string& part, const std::string& target) {
  if (!fs.rename(part, target)) return std::unexpected(TransferError::LocalIoFailed);
  return AttemptEnd::Done;
}

// Holds references and a bare buffer pointer into download_object's locals, so it must not outlive
// that call.
struct Attempt {
  const StorageClient& storage;
  const ObjectTask& task;
  const TransferControl& control;
  const std::string& part;
  RunningDigest& digest;
  char* buffer;
};

AttemptResult run_attempt(const Attempt& a, const download_api::DownloadGrant& grant) {
  FileSystem& fs = a.storage.env->files();
  const ObjectTask& task = a.task;

  // An expired grant is not sent at all, but it still uses up one of the attempts.
  if (grant.expiresAt <= a.storage.env->clock().unix_seconds()) return AttemptEnd::Retry;
  auto url = checked_url(grant.url, a.storage.allowedHosts);
  if (!url) return std::unexpected(url.error());
  auto headers = checked_headers(grant.headers);
  if (!headers) return std::unexpected(headers.error());

  // The offset comes from the disk, not from memory, so it also covers bytes left by an earlier
  // run; a missing part file means offset 0.
  const auto part_info = fs.lstat(a.part);
  const std::uint64_t offset = part_info ? part_info->size : 0;
  if (offset > task.sizeBytes) {
    (void)fs.remove_file(a.part);
    return std::unexpected(TransferError::SizeMismatch);
  }
  if (offset == task.sizeBytes) {
    // Complete from an earlier run: checked, made durable, then promoted. One
    // that fails the check could only fail again, so it goes.
    if (auto verified = verify_existing_object(fs, a.part, task); !verified) {
      if (verified.error() != TransferError::LocalIoFailed) (void)fs.remove_file(a.part);
      return std::unexpected(verified.error());
    }
    // The run that wrote these bytes may have ended before flushing them. The sync comes before
    // the rename, so that the target name does not appear over data that a crash could still lose.
    if (!sync_existing_file(fs, a.part)) return std::unexpected(TransferError::LocalIoFailed);
    return promote(fs, a.part, task.target);
  }

  std::vector<std::string> lines;
  lines.reserve(headers->size() + 1);
  for (const auto& [name, value] : *headers) lines.push_back(net::request_header_line(name, value));
  // With 4 of 10 bytes on disk this asks for "bytes=4-", everything from the fifth byte on.
  if (offset > 0) lines.push_back("Range: bytes=" + std::to_string(offset) + "-");
  // Has to come before the request, because the sink goes on hashing from this state. Both use the
  // same buffer, one after the other.
  if (auto caught_up = catch_up_digest(fs, a.part, offset, a.digest, a.buffer); !caught_up) {
    return std::unexpected(caught_up.error());
  }

  a.storage.env->diagnostic("download_engine: requesting object=" + task.storageObjectId.str() +
                            " offset=" + std::to_string(offset) + " size=" + std::to_string(task.sizeBytes));

  AttemptSink sink(fs, a.part, offset, task.sizeBytes, a.digest, a.buffer, a.storage.progress);
  // The lambda ends the profile span with the request, so the flush and the checks below are not
  // counted as transfer time.
  const HttpOutcome outcome = [&] {
    const ProfileSpan transferring(a.control.profile, &RunProfile::transferNanos, *a.storage.env);
    return a.storage.httpClient->get(*url, lines, sink, a.control.cancel);
  }();

  // Tested before error(), which an overflow also sets: only here is the part file removed, since
  // the response did not fit the object.
  if (sink.overflow()) {
    sink.close(false);
    (void)fs.remove_file(a.part);
    return std::unexpected(TransferError::SizeMismatch);
  }
  if (auto error = sink.error()) {
    sink.close(false);
    return std::unexpected(*error);
  }
  if (sink.retry() || outcome == HttpOutcome::NoResponse) return AttemptEnd::Retry;

  // Bytes received before a break are good bytes: they stay in the part file.
  const bool flushed = sink.flush();
  // Looked at after the flush, so a cancelled transfer still leaves its received bytes on disk for
  // the next run.
  if (outcome == HttpOutcome::Cancelled) {
    sink.close(false);
    return std::unexpected(TransferError::TransferInterrupted);
  }
  if (!flushed) return std::unexpected(TransferError::LocalIoFailed);
  if (outcome != HttpOutcome::Complete) {
    if (!sink.close(false)) return std::unexpected(TransferError::LocalIoFailed);
    return AttemptEnd::Retry;
  }
  // With a flush batch the file is flushed with the rest of the batch,
  // still open; without one it is flushed now.
  FlushBatch* const batch = a.control.flush;
  std::unique_ptr<platform::WritableFile> open_file;
  if (batch != nullptr) {
    open_file = sink.keep_open();
    if (sink.error()) return std::unexpected(*sink.error());
  } else if (!sink.close(true)) {
    return std::unexpected(TransferError::LocalIoFailed);
  }
  // The response ended properly but was short. The bytes stay, and the next attempt asks for the
  // rest.
  if (offset + sink.received() != task.sizeBytes) return AttemptEnd::Retry;

  // The digest was taken from the bytes received, not read back from disk, so the size of the file
  // itself is compared as well.
  const auto on_disk = fs.lstat(a.part);
  const Sha256Digest got(a.digest.hash.finish());
  // finish() closes the hash context, so it is replaced before anything could add to it.
  a.digest = RunningDigest{};
  if (!on_disk) return std::unexpected(TransferError::LocalIoFailed);
  if (on_disk->size != task.sizeBytes || got != task.sha256) {
    (void)fs.remove_file(a.part);
    return std::unexpected(on_disk->size != task.sizeBytes ? TransferError::SizeMismatch
                                                           : TransferError::HashMismatch);
  }
  if (batch != nullptr) {
    if (!open_file) return std::unexpected(TransferError::LocalIoFailed);
    // For a batch, Done means verified but still under the part name; the target appears only in
    // put_in_place.
    batch->add(std::move(open_file), a.part, task.target, task.sizeBytes);
    return AttemptEnd::Done;
  }
  return promote(fs, a.part, task.target);
}

}  // namespace

void FlushBatch::add(std::unique_ptr<platform::WritableFile> file, std::string part, std::string target,
                     std::uint64_t size) {
  std::lock_guard lock(mutex_);
  finished_.push_back(Finished{std::move(file), std::move(part), std::move(target)});
  bytes_ += size;
}

std::size_t FlushBatch::files() const {
  std::lock_guard lock(mutex_);
  return finished_.size();
}

std::uint64_t FlushBatch::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Several threads may run this together: each claims the next index under the lock and does the
// slow sync outside it. The file pointer stays valid while add grows the vector, because the file
// itself does not move. All callers must have returned before put_in_place, which destroys the
// files.
void FlushBatch::flush_files() {
  for (;;) {
    platform::WritableFile* file = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (next_to_flush_ == finished_.size()) return;
      file = finished_[next_to_flush_++].file.get();
    }
    const bool flushed = file->sync().has_value();
    // Closed even when the sync failed, so the handle is released either way.
    const bool closed = file->close().has_value();
    if (!flushed || !closed) {
      std::lock_guard lock(mutex_);
      flush_failed_ = true;
    }
  }
}

std::expected<void, TransferError> FlushBatch::put_in_place(FileSystem& fs) {
  std::lock_guard lock(mutex_);
  // Entries, counters and the failure flag are reset before the outcome is known, so the batch
  // starts empty again after a failure too.
  const std::vector<Finished> finished = std::exchange(finished_, {});
  // An unclaimed file counts as a failure: with 3 files added and 2 claimed, none is renamed. The
  // part files stay on disk, where a later download_object finds them complete and verifies them.
  const bool failed = std::exchange(flush_failed_, false) || next_to_flush_ != finished.size();
  next_to_flush_ = 0;
  bytes_ = 0;
  if (failed) return std::unexpected(TransferError::LocalIoFailed);
  for (const Finished& f : finished) {
    // Stops at the first failed rename; files renamed before it stay in place.
    if (!promote(fs, f.part, f.target)) return std::unexpected(TransferError::LocalIoFailed);
  }
  return {};
}

std::unique_ptr<char[]> alloc_transfer_buffer() {
  // The contents start out uninitialised; callers read back only what they have copied or read
  // into the buffer.
  return std::make_unique_for_overwrite<char[]>(kTransferBufferSize);
}

std::unique_ptr<char[]> TransferBuffers::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto buffer = std::move(idle_.back());
      idle_.pop_back();
      return buffer;
    }
  }
  // Allocated after the lock is released, so other workers do not wait for it.
  return alloc_transfer_buffer();
}

void TransferBuffers::give_back(std::unique_ptr<char[]> buffer) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(buffer));
}

std::chrono::milliseconds retry_pause(int attempt, std::uint64_t subsecondNanos) {
  const std::uint64_t cap = static_cast<std::uint64_t>(kMaxRetryPause.count());
  // Past the cap the doubling no longer matters (and would overflow).
  if (attempt >= 16) return kMaxRetryPause;
  const std::uint64_t base = std::uint64_t{1000} << attempt;
  // Adds between 0 and base milliseconds, so that workers which failed together do not all return
  // together. For attempt 2 and 5000 ns: base 4000, jitter 5000 % 4001 = 999, a pause of 4999 ms
  // unless the cap is lower.
  const std::uint64_t jitter = subsecondNanos % (base + 1);
  return std::chrono::milliseconds(std::min(base + jitter, cap));
}

std::expected<StatusVerdict, TransferError> check_response_status(const ResponseHead& response,
                                                                  std::uint64_t offset, std::uint64_t sizeBytes) {
  const long status = response.status;
  if (status == 403) return std::unexpected(TransferError::ObjectForbidden);
  if (status == 404) return std::unexpected(TransferError::ObjectNotFound);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StatusVerdict::Retry;
  // No Range was sent for offset 0, so 200 is the one good answer and even a 206 is turned down.
  if (offset == 0) {
    if (status == 200) return StatusVerdict::Continue;
    return std::unexpected(TransferError::RangeRejected);
  }
  // A 200 here would carry the object from its first byte, and appending that after offset bytes
  // would spoil the part file.
  if (status != 206) return std::unexpected(TransferError::RangeRejected);
  const auto it = response.headers.find("content-range");
  if (it == response.headers.end()) return std::unexpected(TransferError::RangeRejected);
  const std::string& value = it->second;
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  // For offset 4 and size 10, "bytes 4-9/10" passes and "bytes 0-9/10" does not. The last position
  // is not compared; run_attempt counts the bytes that arrive.
  if (!visible || !value.starts_with("bytes " + std::to_string(offset) + "-") ||
      !value.ends_with("/" + std::to_string(sizeBytes))) {
    return std::unexpected(TransferError::RangeRejected);
  }
  return StatusVerdict::Continue;
}

std::expected<void, TransferError> verify_existing_object(platform::FileSystem& fs, const std::string& path,
                                                          const ObjectTask& task) {
  const auto info = fs.lstat(path);
  if (!info || info->kind != platform::FileKind::Regular) {
    return std::unexpected(TransferError::LocalIoFailed);
  }
  // The cheap comparison first: a file of the wrong size is not read at all.
  if (info->size != task.sizeBytes) return std::unexpected(TransferError::SizeMismatch);
  const auto digest = platform::digest_file(fs, path);
  if (!digest) return std::unexpected(TransferError::LocalIoFailed);
  // Compared again with the bytes actually read, as the file may have changed since the lstat.
  if (digest->size != task.sizeBytes) return std::unexpected(TransferError::SizeMismatch);
  if (digest->sha256 != task.sha256) return std::unexpected(TransferError::HashMismatch);
  return {};
}

std::expected<void, TransferError> download_object(const StorageClient& storage, const ObjectTask& task,
                                                   GrantSource& pool, const TransferControl& control) {
  // Only a task whose id was never filled can reach here unchecked.
  if (task.storageObjectId.empty()) {
    return std::unexpected(TransferError::SizeMismatch);
  }
  platform::Env& env = *storage.env;
  FileSystem& fs = env.files();

  // An existing target is settled without a grant or a request. One that fails the check is
  // removed and its error returned; fetching it again takes another call.
  if (fs.lstat(task.target)) {
    env.diagnostic("download_engine: verifying existing object=" + task.storageObjectId.str() +
                   " size=" + std::to_string(task.sizeBytes));
    auto verified = verify_existing_object(fs, task.target, task);
    if (!verified) (void)fs.remove_file(task.target);
    return verified;
  }

  if (!platform::create_dir_all(fs, platform::containing_directory(task.target), platform::Durability::Durable)) {
    return std::unexpected(TransferError::LocalIoFailed);
  }
  const std::string part = part_file_of(task.target);

  // run_attempt cannot handle this case: with no part file, offset 0 equals size 0, and it would
  // try to verify a file that does not exist.
  if (task.sizeBytes == 0) {
    (void)fs.remove_file(part);
    auto file = fs.open_writable(task.target, platform::WriteMode::Truncate);
    if (!file || !(*file)->close()) return std::unexpected(TransferError::LocalIoFailed);
    return {};
  }

  std::unique_ptr<platform::Sleeper> own_sleeper;
  platform::Sleeper* sleeper = control.sleeper;
  // Without backoff the sleeper may stay null; the loop tests retryBackoff before it uses the
  // pointer.
  if (sleeper == nullptr && storage.retryBackoff) {
    own_sleeper = env.new_sleeper();
    sleeper = own_sleeper.get();
  }
  auto buffer = control.buffers != nullptr ? control.buffers->take() : alloc_transfer_buffer();
  // Gives the buffer back on each way out of the function. Declared after buffer, so it is
  // destroyed first, while the buffer it refers to still exists.
  struct Return {
    TransferBuffers* to;
    std::unique_ptr<char[]>& buffer;
    ~Return() {
      if (to != nullptr) to->give_back(std::move(buffer));
    }
  } give_back{control.buffers, buffer};
  // Lives outside the loop, so a retry can go on from the bytes already hashed instead of reading
  // them back.
  RunningDigest digest;
  const Attempt attempt{storage, task, control, part, digest, buffer.get()};

  for (int number = 0;; ++number) {
    if (control.cancel != nullptr && control.cancel->load()) {
      return std::unexpected(TransferError::TransferInterrupted);
    }
    auto grant = pool.take_download_grant(task);
    if (!grant) return std::unexpected(grant.error());
    auto result = run_attempt(attempt, *grant);
    if (!result) return std::unexpected(result.error());
    if (*result == AttemptEnd::Done) return {};
    // number counts from 0, so the last attempt is kMaxAttempts - 1, and it fails at once without
    // a useless pause.
    if (number >= kMaxAttempts - 1) return std::unexpected(TransferError::GrantRenewalLimit);
    // sleep_for returning false means the pause was cut short, which is reported like a cancel.
    if (storage.retryBackoff && !sleeper->sleep_for(retry_pause(number, env.clock().subsecond_nanos()))) {
      return std::unexpected(TransferError::TransferInterrupted);
    }
  }
}

}  // namespace kestrune::download_engine
