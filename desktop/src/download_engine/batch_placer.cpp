#include "download_engine/batch_placer.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kestrune::download_engine {
namespace {

constexpr std::size_t kFlushThreads = 4;
// Batches handed over and not yet in place, the one being placed included.
constexpr std::size_t kMostHandedOver = 3;

// Flushes the batch's files side by side on the crew, then renames them
// onto their targets.
std::expected<void, TransferError> put_batch_in_place(platform::Env& env, FlushBatch& batch, WorkerCrew& crew,
                                                      RunProfile* profile) {
  {
    const ProfileSpan flushing(profile, &RunProfile::flushNanos, env);
    const std::function<void()> flush = [&] { batch.flush_files(); };
    crew.run(flush, std::min(batch.files(), kFlushThreads), nullptr);
  }
  const ProfileSpan renaming(profile, &RunProfile::renameNanos, env);
  return batch.put_in_place(env.files());
}

}  // namespace

BatchPlacer::~BatchPlacer() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (placing_.joinable()) placing_.join();
}

std::expected<void, TransferError> BatchPlacer::hand_over() {
  std::unique_lock lock(mutex_);
  if (handed_.size() >= kMostHandedOver) {
    const ProfileSpan waiting(profile_, &RunProfile::placingWaitNanos, env_);
    changed_.wait(lock, [&] { return handed_.size() < kMostHandedOver; });
  }
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  if (gathering_->files() > 0) {
    if (!placing_.joinable()) placing_ = std::thread(&BatchPlacer::place_handed_over, this);
    handed_.push_back(std::exchange(gathering_, std::make_unique<FlushBatch>()));
    changed_.notify_all();
  }
  return take_outcome();
}

std::expected<void, TransferError> BatchPlacer::wait() {
  std::unique_lock lock(mutex_);
  if (!handed_.empty()) {
    const ProfileSpan waiting(profile_, &RunProfile::placingWaitNanos, env_);
    changed_.wait(lock, [&] { return handed_.empty(); });
  }
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return take_outcome();
}

std::expected<void, TransferError> BatchPlacer::take_outcome() {
  // Copied out, then set back to success in place: exchanging it with a
  // fresh success made g++ 12 believe, at -O2 under the sanitizers, that an
  // error might be read from that fresh value.
  std::expected<void, TransferError> outcome = placed_;
  placed_.emplace();
  return outcome;
}

void BatchPlacer::place_handed_over() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || !handed_.empty(); });
    if (handed_.empty()) return;
    FlushBatch& batch = *handed_.front();
    lock.unlock();
    std::expected<void, TransferError> placed;
    std::exception_ptr thrown;
    try {
      placed = put_batch_in_place(env_, batch, crew_, profile_);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (!placed && placed_) placed_ = std::move(placed);
    if (thrown && !thrown_) thrown_ = thrown;
    handed_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace kestrune::download_engine
