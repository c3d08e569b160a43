// Read-only checks of many files, spread over a few threads, answered as if
// they had run one after the other: the failure of the first failing item in
// list order, or none. Items after a failure already found are skipped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/threads.h"
#include "platform/file_system.h"

namespace kestrune::update {

using ItemCheck = std::function<std::optional<UpdateError>(std::size_t index)>;

// The lowest index whose check failed, with its error. A check must not
// throw; one that does counts as INSTALLATION_FILESYSTEM_UNAVAILABLE.
// `threads` is how many work at once, the calling thread among them.
std::optional<std::pair<std::size_t, UpdateError>> first_failure(std::size_t count, const ItemCheck& check,
                                                                 std::size_t threads = work_threads());

// `check` on a thread of its own (when asked for, if none can be started),
// for an outcome wanted later; one that throws answers as a check of an item
// does.
template <typename T>
std::future<std::expected<T, UpdateError>> check_beside(std::function<std::expected<T, UpdateError>()> check) {
  return std::async([check = std::move(check)]() -> std::expected<T, UpdateError> {
    try {
      return check();
    } catch (...) {
      return std::unexpected(InstallationError::FilesystemUnavailable);
    }
  });
}

// Checks of items that the calling thread finds one after another: each is
// checked on a few helper threads as soon as it is handed over, while the
// caller goes on finding the next; answered, once the caller is done, as
// first_failure answers for the whole list. No more helpers are started
// than there will be items, when that number is known.
class FedChecks {
 public:
  explicit FedChecks(ItemCheck check, std::size_t items = SIZE_MAX, std::size_t threads = work_threads());
  // Drops the checks not yet begun and waits for those under way.
  ~FedChecks();
  FedChecks(const FedChecks&) = delete;
  FedChecks& operator=(const FedChecks&) = delete;

  // Items below `count` may now be checked: what their checks read is
  // complete and no longer changes.
  void hand_over(std::size_t count);
  // Checks what is left, this thread helping, and answers: the lowest index
  // whose check failed, with its error.
  std::optional<std::pair<std::size_t, UpdateError>> finish();

 private:
  void work();
  void stop(bool drop);

  const ItemCheck check_;
  std::mutex mutex_;
  std::condition_variable handed_over_;
  std::size_t handed_ = 0;
  std::size_t next_ = 0;
  std::size_t failed_at_ = SIZE_MAX;  // items from here on need no check
  bool closed_ = false;
  bool dropped_ = false;
  std::optional<std::pair<std::size_t, UpdateError>> failure_;
  std::vector<std::thread> helpers_;
};

// Makes item i's new file and hands it over still open, its writeback
// started; null when the item has no file to flush.
using MakeFile =
    std::function<std::expected<std::unique_ptr<platform::WritableFile>, UpdateError>(std::size_t index)>;

// Files made for `count` items and put in place so that none counts before
// its bytes are on the disk: every item's file made on a few threads, the
// files flushed side by side (the file system commits them together rather
// than one at a time) and closed, then each item put in place by `place` on
// the calling thread, in list order. The error is the one that doing the
// items one after the other would meet first; the items before it are in
// place, and the files of the ones after it are closed for the caller to
// drop.
std::optional<UpdateError> make_flush_place(std::size_t count, const MakeFile& make, const ItemCheck& place);

// How many items a caller gathers for one make_flush_place: a few hundred
// flushes share the file system's commits better than a few dozen (copies
// of small files back in place or into a prepared tree ran 10-20 % faster
// with 256 than with 64), and as many open files stay far below the
// process's limit on descriptors.
constexpr std::size_t kFilesFlushedTogether = 256;

}  // namespace kestrune::update
