/*
 * Pauses wait on a condition variable with a flag set under its mutex, so that no cancel is
 * missed.
 */
#include "platform/sleeper.h"

namespace kestrune::platform {

bool SystemSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [&] { return cancelled_; });
  return !cancelled_;
}

void SystemSleeper::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

}  // namespace kestrune::platform
