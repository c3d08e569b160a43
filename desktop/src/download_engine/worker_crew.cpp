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
  // The calling thread is one of the workers: it takes its share of the step
  // instead of sleeping until the others end it, which spares a thread's
  // wake-up on the way in and often the caller's own on the way out.
  const std::size_t helpers = workers > 0 ? workers - 1 : 0;
  {
    const ProfileSpan starting(profile, &RunProfile::threadStartNanos, env_);
    try {
      // A new thread waits for the step handed out next, never one before.
      std::lock_guard lock(mutex_);
      while (threads_.size() < helpers) threads_.emplace_back(&WorkerCrew::work, this, generation_);
    } catch (...) {
      stop_.stop();
      throw;
    }
  }
  if (!threads_.empty()) {
    {
      std::lock_guard lock(mutex_);
      step_ = &step;
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
  }
  run_step(step);
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return busy_ == 0; });
}

void WorkerCrew::run_step(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    // A worker that ends abnormally must not take the process with it.
    stop_.fail(TransferError::TransferInterrupted);
  }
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
    run_step(*step);
    {
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace kestrune::download_engine
