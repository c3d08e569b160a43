// Time for tests: a clock that only moves when the test moves it, and a
// sleeper that records every pause instead of waiting (or, when asked,
// waits until it is cancelled, to show that a stopping run cuts pauses
// short).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/sleeper.h"

namespace kestrune::testing {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::uint64_t start = 1'700'000'000) : now_(start) {}
  std::chrono::nanoseconds since_epoch() const override { return std::chrono::seconds(now_.load()); }
  void set(std::uint64_t seconds) { now_.store(seconds); }
  void advance(std::uint64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::uint64_t> now_;
};

// What every sleeper of a test reports to; shared by the sleepers that the
// engine makes, one per run.
struct SleepLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> pauses;
  int active = 0;         // pauses in progress now
  int cancellations = 0;  // cancel() calls
  bool block = false;     // pauses wait for cancel() instead of returning

  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  // Waits until some pause is in progress.
  void wait_for_active() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return active > 0; });
  }
};

class RecordingSleeper final : public platform::Sleeper {
 public:
  explicit RecordingSleeper(std::shared_ptr<SleepLog> log) : log_(std::move(log)) {}

  bool sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(log_->mutex);
    log_->pauses.push_back(duration);
    if (cancelled_) return false;
    if (!log_->block) return true;
    ++log_->active;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return cancelled_; });
    --log_->active;
    log_->changed.notify_all();
    return false;
  }

  void cancel() override {
    std::lock_guard lock(log_->mutex);
    cancelled_ = true;
    ++log_->cancellations;
    log_->changed.notify_all();
  }

 private:
  std::shared_ptr<SleepLog> log_;
  bool cancelled_ = false;  // guarded by log_->mutex
};

}  // namespace kestrune::testing
