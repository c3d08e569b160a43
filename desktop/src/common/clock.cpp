/*
 * Reads the system time as whole seconds, and pauses threads on a condition variable so that
 * cancel() can cut a pause short.
 */
#include "common/clock.h"

namespace kestrune {

std::uint64_t SystemClock::unix_seconds() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

bool RealSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and is tested before waiting, so a pause begun after
  // cancel() returns at once.
  wake_.wait_for(lock, duration, [&] { return cancelled_; });
  return !cancelled_;
}

void RealSleeper::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

}  // namespace kestrune
