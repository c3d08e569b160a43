// The threads of one download run and the switch that stops them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "download_engine/object_transfer.h"
#include "download_engine/run_profile.h"
#include "platform/env.h"
#include "platform/sleeper.h"

namespace kestrune::download_engine {

// The first real failure of a run, and the switch that stops everything
// else: hand-out of tasks, transfers in flight, pauses.
class RunStop {
 public:
  RunStop(std::unique_ptr<platform::Sleeper> sleeper, RunProfile* profile)
      : sleeper_(std::move(sleeper)), profile_(profile) {}

  void fail(TransferError error);
  void stop();
  std::optional<TransferError> first();
  TransferControl control() { return TransferControl{&stopping_, sleeper_.get(), &buffers_, profile_}; }

 private:
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::Sleeper> sleeper_;
  RunProfile* profile_;
  TransferBuffers buffers_;
  std::mutex mutex_;
  std::optional<TransferError> first_;
};

// Worker threads of a run. They are started with the first step and given
// each step in turn (a group's transfers, then the next group's), rather
// than started afresh per group: with small objects a thread start costs
// about as much as a transfer. The crew is stopped and joined when it goes,
// however the run ends.
class WorkerCrew {
 public:
  WorkerCrew(platform::Env& env, RunStop& stop) : env_(env), stop_(stop) {}
  ~WorkerCrew();
  WorkerCrew(const WorkerCrew&) = delete;
  WorkerCrew& operator=(const WorkerCrew&) = delete;

  // Has at least `workers` threads, the calling one among them (more when
  // an earlier step started more), run `step` side by side, and returns
  // once every one has ended it. A
  // step that throws stops the run as TransferInterrupted. A thread that
  // cannot be started stops the run; the std::system_error goes through
  // (the crew is joined on the way).
  void run(const std::function<void()>& step, std::size_t workers, RunProfile* profile);

 private:
  void work(std::uint64_t seen);
  void run_step(const std::function<void()>& step);

  platform::Env& env_;
  RunStop& stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  bool quit_ = false;
  const std::function<void()>* step_ = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::download_engine
