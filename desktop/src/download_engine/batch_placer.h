// Small objects' finished files put in place behind the run's back. While
// the run's transfers gather files into one batch, the batch before is
// flushed (its files side by side, on a crew of its own, so that the file
// system commits the flushes together) and then renamed onto its targets,
// on a thread of its own: the flushes cost the groups that follow nothing
// but disk time. One batch is placed at a time; each file is flushed before
// it is renamed, as the batch itself ensures.
#pragma once

#include <exception>
#include <expected>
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
      : env_(env), profile_(profile), crew_(env, stop) {}
  // Waits for the batch in flight.
  ~BatchPlacer();
  BatchPlacer(const BatchPlacer&) = delete;
  BatchPlacer& operator=(const BatchPlacer&) = delete;

  // The batch that finished transfers go to now.
  FlushBatch& gathering() { return batches_[gathering_]; }

  // Waits for the batch handed over before, then starts placing the
  // gathered one (when it holds anything) and gathers into a fresh batch.
  // The answer is the earlier batch's failure, if any; the gathered batch
  // is then handed over all the same, so that what it holds is kept. A
  // thread that cannot be started lets its std::system_error through, here
  // or from a later call.
  std::expected<void, TransferError> hand_over();

  // Waits until every batch handed over is in place: the first failure
  // since the last wait, if any.
  std::expected<void, TransferError> wait();

 private:
  platform::Env& env_;
  RunProfile* profile_;
  WorkerCrew crew_;
  FlushBatch batches_[2];
  std::size_t gathering_ = 0;
  std::thread placing_;
  std::expected<void, TransferError> placed_;
  std::exception_ptr thrown_;
};

}  // namespace kestrune::download_engine
