// Where a download run spends its time, for the benchmark: the run's own
// steps, measured on its thread, and the workers' transfers, summed over
// the workers (which run side by side, so the sum may exceed the run's
// wall time). A run without a profile measures nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/env.h"

namespace kestrune::download_engine {

struct RunProfile {
  std::atomic<std::uint64_t> groups{0};
  // On the run's thread, one after the other, summed over the groups.
  std::atomic<std::uint64_t> authorizeNanos{0};    // the grant requests
  std::atomic<std::uint64_t> workersNanos{0};      // handing a group to the workers until they end it
  std::atomic<std::uint64_t> threadStartNanos{0};  //   of which starting the workers (the first group's)
  std::atomic<std::uint64_t> placingWaitNanos{0};  // waiting for a batch of small objects to be in place
  std::atomic<std::uint64_t> verifyNanos{0};       // reporting the groups' objects to the store
  // Behind the run's back, summed over the batches of small objects.
  std::atomic<std::uint64_t> flushNanos{0};   // flushing a batch's part files
  std::atomic<std::uint64_t> renameNanos{0};  // renaming them onto their targets
  // Summed over the workers, per object.
  std::atomic<std::uint64_t> transferNanos{0};  // request sent to last byte written
};

// Adds the time from its construction to its end to one counter of a
// profile; does nothing without one.
class ProfileSpan {
 public:
  ProfileSpan(RunProfile* profile, std::atomic<std::uint64_t> RunProfile::*counter, platform::Env& env)
      : counter_(profile != nullptr ? &(profile->*counter) : nullptr),
        env_(env),
        start_(counter_ != nullptr ? env.clock().since_epoch().count() : 0) {}
  ~ProfileSpan() {
    if (counter_ == nullptr) return;
    const auto end = env_.clock().since_epoch().count();
    if (end > start_) counter_->fetch_add(static_cast<std::uint64_t>(end - start_), std::memory_order_relaxed);
  }
  ProfileSpan(const ProfileSpan&) = delete;
  ProfileSpan& operator=(const ProfileSpan&) = delete;

 private:
  std::atomic<std::uint64_t>* counter_;
  platform::Env& env_;
  std::int64_t start_;
};

}  // namespace kestrune::download_engine
