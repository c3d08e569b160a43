// Pauses of a thread. A pause can be cut short by cancel(), after which
// every pause of that sleeper returns at once: the download engine cancels
// the pauses of a run that is stopping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrune::platform {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns false when the pause was cancelled.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void cancel() = 0;
};

// Waits for real.
class SystemSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override;
  void cancel() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

}  // namespace kestrune::platform
