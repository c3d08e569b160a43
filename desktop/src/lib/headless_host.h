// The host of the headless command driver: commands arrive as JSON lines on
// an input stream, and answers and events leave as JSON lines on an output
// stream, in the order they are given.
//
//   in:  {"id": <any JSON>, "command": "<name>", "args": {...}}
//   out: {"id": ..., "ok": <answer>}  or  {"id": ..., "error": "<text>"}
//        {"event": "<name>", "payload": {...}}
//
// Every line is answered once, a bad one with an error (the id is null when
// it could not be read); a line longer than `kMaxRequestBytes` is answered
// and the rest of it skipped without being kept. Commands run concurrently
// and answer as they finish; at the end of the input the loop waits for
// every running command, then ends with code 0.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>

#include "lib/host.h"

namespace kestrune::lib {

class HeadlessHost final : public host::QueuedHost {
 public:
  HeadlessHost(std::istream& in, std::ostream& out, std::ostream& err);
  ~HeadlessHost() override;

  void build_app_context() override {}
  int run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                     const std::function<bool(host::Call)>& dispatch) override;
  std::expected<void, std::string> open_url(const std::string& url) override;

 private:
  void wake() override;
  void deliver_event(std::string_view event, const std::string& payload_json) override;
  void write_line(const std::string& line);
  void writer_loop();

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;

  std::mutex mutex_;
  std::condition_variable changed_;  // the writer's: deliveries wait, or the host stops
  std::condition_variable settled_;  // every call answered and delivered
  bool woken_ = false;
  bool stopping_ = false;
  std::size_t outstanding_ = 0;  // calls not yet answered on the output
  std::thread writer_;
};

}  // namespace kestrune::lib
