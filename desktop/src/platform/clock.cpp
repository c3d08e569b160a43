/*
 * Splits a single nanosecond count since the epoch into seconds and remainder; each accessor takes
 * its own reading, so the two need not describe one instant.
 */
#include "platform/clock.h"

namespace kestrune::platform {

std::uint64_t Clock::unix_seconds() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count());
}

std::uint64_t Clock::subsecond_nanos() const {
  return static_cast<std::uint64_t>(since_epoch().count() % 1'000'000'000);
}

std::chrono::nanoseconds SystemClock::since_epoch() const {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Kept non-negative because the callers cast to unsigned.
  return since.count() < 0 ? std::chrono::nanoseconds{0} : since;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kestrune::platform
