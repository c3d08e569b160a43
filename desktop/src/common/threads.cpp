/*
 * Runs work on pthreads that carry a name and stack size, and cuts index ranges across
 * std::threads. start_named_thread hands a heap-held Start to thread_main, which frees it when the
 * body ends. The returned NamedThread owes its handle one join or detach, and joinable_ records
 * whether that is still due.
 */
#include "common/threads.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  pthread_setname_np(pthread_self(), start->name.c_str());  // failure ignored
  try {
    start->body();
  } catch (...) {
    // The body's own boundary decides what an escaping failure means (a
    // result channel left empty, for instance); the process goes on.
  }
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The old handle is given up before it is overwritten; otherwise nothing could join or detach
    // that thread through this object.
    if (joinable_) pthread_detach(handle_);
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable_) pthread_detach(handle_);
}

void NamedThread::join() {
  if (joinable_) pthread_join(handle_, nullptr);
  joinable_ = false;
}

void NamedThread::detach() {
  if (joinable_) pthread_detach(handle_);
  joinable_ = false;
}

std::expected<NamedThread, std::string> start_named_thread(std::string name, std::size_t stack_size,
                                                           std::function<void()> body) {
  // Cut first, since pthread_setname_np refuses a longer name outright and the thread would get
  // none.
  if (name.size() > 15) name.resize(15);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    const int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::string(std::strerror(rc)));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t handle{};
  // The new thread may run, and free `start`, before this call returns, so nothing here may read
  // it after a success; on failure the unique_ptr still frees it.
  const int rc = pthread_create(&handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  start.release();  // owned by the new thread now
  return NamedThread(handle);
}

std::size_t work_threads() {
  constexpr std::size_t kMostWorkThreads = 8;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostWorkThreads);
}

std::size_t removal_threads() {
  constexpr std::size_t kRemovalThreads = 16;
  return kRemovalThreads;
}

void split_across_threads(std::size_t count, std::size_t pieces, const std::function<void(std::size_t)>& work) {
  pieces = std::clamp<std::size_t>(pieces, 1, std::max<std::size_t>(count, 1));
  auto run = [&](std::size_t piece) {
    // Multiplying before dividing makes each run begin where the one before ends: 10 in 3 pieces
    // gives 0-2, 3-5 and 6-9.
    for (std::size_t i = count * piece / pieces; i < count * (piece + 1) / pieces; ++i) work(i);
  };
  std::vector<std::thread> threads;
  std::size_t piece = 1;
  try {
    for (; piece < pieces; ++piece) threads.emplace_back(run, piece);
  } catch (const std::system_error&) {
    // No more threads to be had: the runs not started are made here.
  }
  run(0);
  // `piece` still names the run whose thread failed to start; when all started, this loop does
  // nothing.
  for (; piece < pieces; ++piece) run(piece);
  for (auto& thread : threads) thread.join();
}

}  // namespace kestrune
