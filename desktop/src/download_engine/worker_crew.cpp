#include "download_engine/worker_crew.h"

namespace kestrune::download_engine {

void RunStop::fail(TransferError error) {
  {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = error;
  }
  stop();
}

void RunStop::stop() {
  if (!stopping_.exchange(true)) sleeper_->cancel();
}

std::optional<TransferError> RunStop::first() {
  std::lock_guard lock(mutex_);
  return first_;
}

WorkerCrew::~WorkerCrew() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerCrew::run(const std::function<void()>& step, std::size_t workers, RunProfile* profile) {
  {
    const ProfileSpan starting(profile, &RunProfile::threadStartNanos, env_);
    try {
      // A new thread waits for the step handed out next, never one before.
      std::lock_guard lock(mutex_);
      while (threads_.size() < workers) threads_.emplace_back(&WorkerCrew::work, this, generation_);
    } catch (...) {
      stop_.stop();
      throw;
    }
  }
  {
    std::lock_guard lock(mutex_);
    step_ = &step;
    busy_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return busy_ == 0; });
}

void WorkerCrew::work(std::uint64_t seen) {
  for (;;) {
    const std::function<void()>* step = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      step = step_;
    }
    try {
      (*step)();
    } catch (...) {
      // A worker that ends abnormally must not take the process with it.
      stop_.fail(TransferError::TransferInterrupted);
    }
    {
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace kestrune::download_engine
