// Small objects' finished files put in place behind the run's back. While
// the run's transfers gather files into one batch, the batches handed over
// before are flushed (each batch's files side by side, on a crew of its own,
// so that the file system commits the flushes together) and then renamed
// onto their targets, one batch after the other, on a thread of its own:
// the flushes cost the groups that follow nothing but disk time, and a
// handing over waits only when the disk is several batches behind. Each
// file is flushed before it is renamed, as the batch itself ensures.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "download_engine/object_transfer.h"
#include "download_engine/run_profile.h"
#include "download_engine/worker_crew.h"
#include "platform/env.h"

namespace kestrune::download_engine {

class BatchPlacer {
 public:
  BatchPlacer(platform::Env& env, RunStop& stop, RunProfile* profile)
      : env_(env), profile_(profile), crew_(env, stop), gathering_(std::make_unique<FlushBatch>()) {}
  // Puts in place every batch handed over, then ends its thread.
  ~BatchPlacer();
  BatchPlacer(const BatchPlacer&) = delete;
  BatchPlacer& operator=(const BatchPlacer&) = delete;

  // The batch that finished transfers go to now.
  FlushBatch& gathering() { return *gathering_; }

  // Hands the gathered batch (when it holds anything) over to be put in
  // place and gathers into a fresh batch; waits first while too many
  // batches are still waiting, which bounds the files held open. The
  // answer is the failure of a batch placed before, if any; the gathered
  // batch is handed over all the same, so that what it holds is kept. A
  // thread that cannot be started lets its std::system_error through, here
  // or from a later call.
  std::expected<void, TransferError> hand_over();

  // Waits until every batch handed over is in place: the first failure
  // since the last answer, if any.
  std::expected<void, TransferError> wait();

 private:
  void place_handed_over();
  // The first failure since the last answer, which it clears; under the lock.
  std::expected<void, TransferError> take_outcome();

  platform::Env& env_;
  RunProfile* profile_;
  WorkerCrew crew_;
  std::unique_ptr<FlushBatch> gathering_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Handed over and not yet in place, the one being placed first.
  std::deque<std::unique_ptr<FlushBatch>> handed_;
  bool quit_ = false;
  std::expected<void, TransferError> placed_;
  std::exception_ptr thrown_;
  std::thread placing_;
};

}  // namespace kestrune::download_engine
