/*
 * Queues answers and events from many threads and runs them one at a time on the host's draining
 * thread. A post wakes the host only when no delivery is waiting or running, and a drain goes on
 * until nothing is left, so one wake can cover many posts.
 */
#include "lib/host.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "platform/env.h"

namespace kestrune::host {

OrderedQueue::OrderedQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

bool OrderedQueue::post(Delivery delivery) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A running drain will reach this delivery by itself, so only an idle queue needs a wake.
    was_empty = pending_.empty() && !draining_;
    pending_.push_back(std::move(delivery));
  }
  if (was_empty && wake_) wake_();
  return true;
}

std::size_t OrderedQueue::drain() {
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  if (draining_) return 0;  // one drain at a time; the running one takes these too
  draining_ = true;
  while (!pending_.empty()) {
    Delivery next = std::move(pending_.front());
    pending_.pop_front();
    // Run unlocked so that other threads, and the delivery itself, can post meanwhile.
    lock.unlock();
    try {
      next();
    } catch (const std::exception& e) {
      platform::system_env().diagnostic(std::string("a delivery to the page failed: ") + e.what());
    } catch (...) {
      platform::system_env().diagnostic("a delivery to the page failed");
    }
    ++ran;
    { const Delivery released = std::move(next); }
    // The delivery and its captures are destroyed before relocking, so their destructors do not
    // run under the queue's mutex.
    lock.lock();
  }
  draining_ = false;
  return ran;
}

void OrderedQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool OrderedQueue::idle() const {
  std::lock_guard lock(mutex_);
  return pending_.empty() && !draining_;
}

QueuedHost::QueuedHost() : queue_([this] { wake(); }) {}

std::expected<void, std::string> QueuedHost::emit(std::string_view event, std::string payload_json) {
  const bool queued = queue_.post(
      [this, name = std::string(event), payload = std::move(payload_json)] { deliver_event(name, payload); });
  if (!queued) return std::unexpected(std::string("the window is closed"));
  return {};
}

Responder QueuedHost::queued_responder(std::function<void(Answer)> deliver) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [this, answered, deliver = std::move(deliver)](Answer answer) {
    // The exchange lets one caller through even when two threads answer at once; copies of the
    // responder share the flag.
    if (answered->exchange(true)) return;
    queue_.post([deliver, answer = std::move(answer)]() mutable { deliver(std::move(answer)); });
  };
}

}  // namespace kestrune::host
