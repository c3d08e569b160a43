/*
 * Runs indexed checks on several threads and still gives the answer of a sequential run. Threads
 * take the next index from a shared counter under the mutex, run the check unlocked, and record a
 * failure only when its index is the lowest so far. Closing lets them drain what was handed over,
 * dropping makes them leave at once, and both end by joining the helpers. make_flush_place runs
 * two such passes, then places items one by one.
 */
#include "update/ordered_checks.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "common/threads.h"

namespace kestrune::update {
namespace {

// Item i's check; one that throws counts as INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::optional<UpdateError> checked(const ItemCheck& check, std::size_t i) {
  try {
    return check(i);
  } catch (...) {
    return InstallationError::FilesystemUnavailable;
  }
}

// Item i's failure kept when no lower item has failed; the lowest failing
// index so far.
std::size_t keep_lowest(std::optional<std::pair<std::size_t, UpdateError>>& failure, std::size_t i,
                        UpdateError error) {
  if (!failure || i < failure->first) failure.emplace(i, error);
  return failure->first;
}

}  // namespace

std::optional<std::pair<std::size_t, UpdateError>> first_failure(std::size_t count, const ItemCheck& check,
                                                                 std::size_t threads) {
  FedChecks checks(check, count, threads);
  checks.hand_over(count);
  return checks.finish();
}

FedChecks::FedChecks(ItemCheck check, std::size_t items, std::size_t threads) : check_(std::move(check)) {
  // The calling thread works too, from finish() on.
  threads = std::min(threads, items);
  // With 8 threads and 3 items, the limit becomes 3 and two helpers start; with no items, none do.
  const std::size_t helpers = threads > 0 ? threads - 1 : 0;
  try {
    for (std::size_t t = 0; t < helpers; ++t) helpers_.emplace_back([this] { work(); });
  } catch (...) {
    // No more threads to be had: the ones started, and this one at the end, do the work.
  }
}

FedChecks::~FedChecks() { stop(/*drop=*/true); }

void FedChecks::stop(bool drop) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped_ = dropped_ || drop;
  }
  handed_over_.notify_all();
  // The calling thread drains the list before it joins, so the work gets done even when no helper
  // could be started.
  if (!drop) work();
  for (auto& helper : helpers_) helper.join();
  // Emptied so that the destructor, which calls stop again after finish, has no thread to join
  // twice.
  helpers_.clear();
}

void FedChecks::hand_over(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (count <= handed_) return;  // nothing new: no one to wake
    handed_ = count;
  }
  handed_over_.notify_all();
}

std::optional<std::pair<std::size_t, UpdateError>> FedChecks::finish() {
  stop(/*drop=*/false);
  std::lock_guard lock(mutex_);
  return failure_;
}

void FedChecks::work() {
  for (;;) {
    std::size_t i = 0;
    {
      std::unique_lock lock(mutex_);
      handed_over_.wait(lock, [&] { return next_ < handed_ || closed_; });
      // Closing alone does not end the loop: items handed over but not yet taken are still worked
      // through.
      if (dropped_ || next_ >= handed_) return;
      i = next_++;
      // Indexes are given out in ascending order, so every item below a known failure has already
      // been taken. If 90 fails first and 7 later, the answer still drops to 7.
      if (i >= failed_at_) continue;
    }
    const std::optional<UpdateError> error = checked(check_, i);
    if (!error) continue;
    std::lock_guard lock(mutex_);
    failed_at_ = keep_lowest(failure_, i, *error);
  }
}

std::optional<UpdateError> make_flush_place(std::size_t count, const MakeFile& make, const ItemCheck& place) {
  std::vector<std::unique_ptr<platform::WritableFile>> files(count);
  const auto made = first_failure(count, [&](std::size_t i) -> std::optional<UpdateError> {
    auto file = make(i);
    if (!file) return file.error();
    files[i] = std::move(*file);
    return std::nullopt;
  });
  // Below the first failed make every item was made, so only those files are flushed; the ones
  // from there on will not be placed.
  const std::size_t whole = made ? made->first : count;
  const auto flushed = first_failure(whole, [&](std::size_t i) -> std::optional<UpdateError> {
    if (files[i] == nullptr) return std::nullopt;
    // Closing is tried even after a failed flush, and either failure counts against the item.
    const bool synced = files[i]->sync().has_value();
    const bool closed = files[i]->close().has_value();
    files[i].reset();
    if (!synced || !closed) return InstallationError::FilesystemUnavailable;
    return std::nullopt;
  });
  // Errors surface at their own index. With a make failing at 40 and a flush at 20, items 0 to 19
  // are placed and the flush error is returned; a place failing at 3 would come before both.
  for (std::size_t i = 0; i < count; ++i) {
    if (made && made->first == i) return made->second;
    if (flushed && flushed->first == i) return flushed->second;
    if (auto error = place(i)) return error;
  }
  return std::nullopt;
}

}  // namespace kestrune::update
