// Time as the program sees it, behind interfaces so that tests decide what
// "now" is and never wait for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrune {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01T00:00:00Z (0 before that).
  virtual std::uint64_t unix_seconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_seconds() const override;
};

const Clock& system_clock();

// Pauses a thread. A pause can be cut short by cancel(), after which every
// pause returns at once; the download engine cancels the pauses of a run
// that is stopping.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns false when the pause was cancelled.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void cancel() = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override;
  void cancel() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

}  // namespace kestrune
