// What the back-end needs of the program that hosts it: the desktop window
// (GTK + WebKit) or the headless command driver. Both reach the back-end
// through the same command table; only this interface differs.
//
// The contract between the back-end and a host:
//
// Threads
//   - `build_app_context` runs once, on a start-up thread of its own (8 MiB
//     stack), before the event loop; the host keeps what it builds.
//   - `run_event_loop` runs on the main thread. `on_ready` and `dispatch`
//     are called on that thread; `dispatch` returns at once, the command
//     runs on a worker thread of the command table.
//   - A call's `respond` and `emit` are called from worker threads (command
//     wrappers, transfer jobs, download workers), several at the same time.
//   - `open_url` is called from a worker thread.
//
// Never blocking a worker
//   `respond` and `emit` must return at once whatever the page is doing: a
//   worker never waits for the page, the window or an output pipe. Hosts
//   derived from `QueuedHost` meet this by queueing every answer and event
//   and delivering them later on a thread of their own.
//
// Ordering
//   Answers and events reach the page in the order they were given: what
//   one thread gives in sequence arrives in that sequence, so a job's last
//   progress event arrives before its command's answer. `QueuedHost` keeps
//   one queue for both, delivered on one thread, which is what makes this
//   hold.
//
// Every call is answered exactly once: by its command's wrapper when
// `dispatch` took it, otherwise by the host itself.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::host {

// One answer to one command call: a JSON value on success, or a rejection
// whose text is an error code (or the host's own message).
struct Answer {
  bool ok = false;
  std::string value_json;  // when ok: the JSON text of the result
  std::string error;       // when not ok: the rejection text
};

// Called once per call, from any thread; returns at once.
using Responder = std::function<void(Answer)>;

// One command call from the page: its exact name, its argument object and
// the means to answer it exactly once.
struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  Responder respond;
};

class Host {
 public:
  virtual ~Host() = default;

  // Builds the application context (the window's configuration and assets).
  // Runs on its own thread with an 8 MiB stack; throws when it cannot.
  virtual void build_app_context() = 0;

  // On the main thread: creates the window (if any), calls `on_ready` once
  // when the loop is ready, then hands calls to `dispatch` until the program
  // ends; a call `dispatch` declines (false) is answered by the host with
  // `command_not_found_message`. `on_ready` failing ends the program.
  // Returns the exit code.
  virtual int run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                             const std::function<bool(Call)>& dispatch) = 0;

  // Any thread: sends an event with a JSON payload to the page, after every
  // answer and event given before it. Returns at once; fails only when the
  // host can no longer deliver anything.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // A worker thread: opens a URL with the system's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// Deliveries run one at a time, on the host's thread, in the order they were
// posted. Posting never waits for a delivery.
class OrderedQueue {
 public:
  using Delivery = std::function<void()>;

  // `wake` is called on the posting thread, with no lock held, whenever the
  // queue turns from empty to non-empty; it must return at once (signal a
  // condition, add an idle callback) and lead the host to call `drain`.
  explicit OrderedQueue(std::function<void()> wake);

  // Any thread. False, and nothing queued, once the queue is closed.
  bool post(Delivery delivery);

  // The host's thread (one thread only): runs every queued delivery in
  // order, including those posted meanwhile. A delivery that throws is
  // dropped with a diagnostic line. Returns how many ran.
  std::size_t drain();

  // Refuses further posts; what is queued stays to be drained.
  void close();

  // Nothing queued and no delivery running.
  bool idle() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Delivery> pending_;
  bool draining_ = false;
  bool closed_ = false;
};

// The base of every host: answers and events share one `OrderedQueue`, so a
// host only says how to deliver one of each on its own thread.
class QueuedHost : public Host {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) final;

 protected:
  QueuedHost();

  // A responder that queues the answer and, when its turn comes, hands it
  // to `deliver` on the host's thread. Answers after the first are dropped.
  Responder queued_responder(std::function<void(Answer)> deliver);

  // Called on a worker thread when deliveries wait; must return at once.
  virtual void wake() = 0;
  // Called on the host's thread, in turn, for each event.
  virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;

  OrderedQueue& queue() { return queue_; }

 private:
  OrderedQueue queue_;
};

}  // namespace kestrune::host
