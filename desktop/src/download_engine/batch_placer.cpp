#include "download_engine/batch_placer.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kestrune::download_engine {
namespace {

constexpr std::size_t kFlushThreads = 4;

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
  if (placing_.joinable()) placing_.join();
}

std::expected<void, TransferError> BatchPlacer::hand_over() {
  auto before = wait();
  FlushBatch& batch = batches_[gathering_];
  if (batch.files() == 0) return before;
  placing_ = std::thread([this, &batch] {
    try {
      placed_ = put_batch_in_place(env_, batch, crew_, profile_);
    } catch (...) {
      thrown_ = std::current_exception();
    }
  });
  gathering_ = 1 - gathering_;
  return before;
}

std::expected<void, TransferError> BatchPlacer::wait() {
  if (placing_.joinable()) {
    const ProfileSpan waiting(profile_, &RunProfile::placingWaitNanos, env_);
    placing_.join();
  }
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return std::exchange(placed_, {});
}

}  // namespace kestrune::download_engine
