// Threads with a name and, where one is asked for, a stack size of their own
// (std::thread can set neither).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kestrune {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // A thread still joinable here is detached: it is never left dangling.
  ~NamedThread();

  void join();
  void detach();

 private:
  friend std::expected<NamedThread, std::string> start_named_thread(std::string, std::size_t,
                                                                    std::function<void()>);
  explicit NamedThread(pthread_t handle) : handle_(handle), joinable_(true) {}
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread. `stack_size` 0 keeps the system's default.
// Linux limits thread names to 15 bytes, so longer names are cut; a name
// that cannot be set never fails the start. An exception escaping `body`
// ends only that thread. On failure returns the system error's text.
std::expected<NamedThread, std::string> start_named_thread(std::string name, std::size_t stack_size,
                                                           std::function<void()> body);

// How many threads one step (hashing files, checking a release's paths) may
// keep working at once: no more than the machine has cores, and at most
// eight. Those steps are bursts of work that the user waits for; a check
// runs two of them side by side, and with half the cores each, the one that
// ended last left the other half idle.
std::size_t work_threads();

// How many threads may remove files at once. On a volume that discards
// what it frees, a removal mostly waits for the device, and the waits
// overlap: more of them run than work_threads(), whatever the number of
// cores.
std::size_t removal_threads();

// Calls `work(i)` once for every i below `count`: the indices cut into at
// most `pieces` runs of about the same length, each run but the first on a
// thread of its own (on this thread too when no thread can be had). Returns
// once every call has returned. `work` must not throw.
void split_across_threads(std::size_t count, std::size_t pieces, const std::function<void(std::size_t)>& work);

}  // namespace kestrune
