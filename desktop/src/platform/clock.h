// Wall-clock time behind an interface, so that tests decide what "now" is.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since 1970-01-01T00:00:00Z (zero before that).
  virtual std::chrono::nanoseconds since_epoch() const = 0;

  // Whole seconds of since_epoch().
  std::uint64_t unix_seconds() const;
  // The part of since_epoch() below one second, in nanoseconds.
  std::uint64_t subsecond_nanos() const;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds since_epoch() const override;
};

const Clock& system_clock();

}  // namespace kestrune::platform
