/*
 * Checks the ordering and non-blocking promises of the queued host and its queue. A small host
 * with its own delivery thread can be held, which lets workers post a large backlog while nothing
 * is delivered; after the release the recorded deliveries are checked for order. The queue is also
 * driven directly on one thread, where wakes and drained deliveries can be counted exactly.
 */
#include "lib/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace kestrune::host {
namespace {

// A host whose deliveries run on a thread of its own, which the test can
// hold: what a window does while its page is busy.
class HeldHost final : public QueuedHost {
 public:
  HeldHost() : deliverer_([this] { loop(); }) {}
  ~HeldHost() override {
    // Closed first, so that nothing new can arrive behind the loop's final drain.
    queue().close();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    deliverer_.join();
  }

  void build_app_context() override {}
  int run_event_loop(const std::function<std::expected<void, std::string>()>&,
                     const std::function<bool(Call)>&) override {
    return 0;
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }

  Responder responder(std::string id) {
    return queued_responder(
        [this, id](Answer answer) { record(id + ":" + (answer.ok ? answer.value_json : answer.error)); });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` deliveries have been made.
  std::vector<std::string> delivered(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return delivered_.size() >= count; });
    return delivered_;
  }

 private:
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  void deliver_event(std::string_view event, const std::string& payload) override {
    record(std::string(event) + ":" + payload);
  }
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    delivered_.push_back(std::move(text));
    changed_.notify_all();
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A wake that comes during a hold stays recorded in `woken_`, so a release needs only to
      // notify. Stopping overrides the hold.
      changed_.wait(lock, [&] { return stopping_ || (woken_ && !held_); });
      // With a wake pending, one more drain runs before the thread ends, so queued deliveries are
      // not lost.
      if (stopping_ && !woken_) return;
      woken_ = false;
      lock.unlock();
      queue().drain();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::string> delivered_;
  // Declared last so that the thread starts after the mutex, flags and list it uses are built.
  std::thread deliverer_;
};

TEST(QueuedHost, WorkersNeverWaitForTheHostAndEachThreadKeepsItsOrder) {
  HeldHost host;
  // Held before any worker starts, because a hold does not stop a drain already running.
  host.hold();
  // While nothing is delivered, four workers give events and then their
  // answer; every one of them returns.
  constexpr int kWorkers = 4;
  constexpr int kEvents = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&host, w] {
      Responder respond = host.responder("answer" + std::to_string(w));
      for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(host.emit("progress", std::to_string(w) + "/" + std::to_string(i)).has_value());
      }
      respond(Answer{true, "\"done\"", {}});
      respond(Answer{false, {}, "a second answer is dropped"});
    });
  }
  // Joining before the release is the point of the test: if `emit` or `respond` waited for a
  // delivery, this would hang.
  for (auto& t : workers) t.join();
  host.release();

  // Four workers with 500 events and one accepted answer each make 2004 deliveries.
  const auto delivered = host.delivered(kWorkers * (kEvents + 1));
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kWorkers * (kEvents + 1)));
  std::map<int, int> next_event;
  std::map<int, bool> answered;
  for (const auto& d : delivered) {
    if (d.starts_with("answer")) {
      // The worker's digit follows the six letters of "answer"; one character is enough for four
      // workers.
      const int w = d[6] - '0';
      EXPECT_EQ(d.substr(7), ":\"done\"");
      EXPECT_EQ(next_event[w], kEvents) << "worker " << w << " was answered before its last event";
      answered[w] = true;
      continue;
    }
    // Here the digit follows the nine characters of "progress:".
    const int w = d[9] - '0';
    EXPECT_FALSE(answered[w]) << "an event of worker " << w << " came after its answer";
    // Expecting each worker's next number catches lost, repeated and reordered events, while
    // different workers may interleave freely.
    EXPECT_EQ(d, "progress:" + std::to_string(w) + "/" + std::to_string(next_event[w]));
    ++next_event[w];
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kWorkers));
}

TEST(OrderedQueue, DeliveriesPostedWhileDrainingRunInTheSameDrainAndClosedRefuses) {
  int wakes = 0;
  OrderedQueue queue([&] { ++wakes; });
  std::vector<int> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back(1);
    // Posted from inside a delivery: runs after it, in this drain.
    queue.post([&] { ran.push_back(3); });
  }));
  ASSERT_TRUE(queue.post([&] {
    ran.push_back(2);
    throw std::runtime_error("a failed delivery does not stop the others");
  }));
  // The second post found the queue non-empty, so it did not wake again.
  EXPECT_EQ(wakes, 1) << "one wake for a queue that turned non-empty once";
  EXPECT_FALSE(queue.idle());
  // The count includes the delivery that threw and the one posted during the drain.
  EXPECT_EQ(queue.drain(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(queue.idle());

  queue.close();
  EXPECT_FALSE(queue.post([&] { ran.push_back(4); }));
  EXPECT_EQ(queue.drain(), 0u);
}

}  // namespace
}  // namespace kestrune::host
