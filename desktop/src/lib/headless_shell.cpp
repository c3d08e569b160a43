/*
 * Serves JSON request lines from an input stream and writes answers and events as JSON lines to an
 * output stream. The calling thread reads and dispatches, while answers and events are queued and
 * written by a single writer thread, so their lines do not interleave. Both threads share the wake
 * and stop flags and the count of outstanding calls under one mutex, and the end of the input
 * waits for that count to reach zero.
 */
#include "lib/headless_shell.h"

#include <istream>
#include <ostream>

#include "lib/command_table.h"

namespace kestrune {
HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in), out_(out), err_(err), writer_([this] { writer_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  // Closing the queue before setting the stop flag means nothing can be posted after the writer's
  // last drain.
  queue().close();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void HeadlessShell::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

// The one thread that writes to the output: every answer and event is
// delivered here, in queue order.
void HeadlessShell::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return woken_ || stopping_; });
    // Read before the drain: a stop that arrives during it gets another round, as the wait then
    // returns at once.
    const bool last_round = stopping_;
    woken_ = false;
    lock.unlock();
    queue().drain();
    lock.lock();
    // The end-of-input wait shares this condition and must be told once the drain is over, since
    // the queue is not idle until then.
    changed_.notify_all();
    if (last_round && !woken_) return;
  }
}

void HeadlessShell::write_line(const std::string& line) {
  out_ << line << '\n';
  out_.flush();
}

void HeadlessShell::deliver_event(std::string_view event, const std::string& payload_json) {
  std::string line = "{\"event\":";
  line += nlohmann::json(std::string(event)).dump();
  line += ",\"payload\":";
  // The payload is inserted as it stands, so it must already be JSON text without line breaks.
  line += payload_json;
  line += '}';
  write_line(line);
}

std::expected<void, std::string> HeadlessShell::open_url(const std::string& /*url*/) {
  return std::unexpected(std::string("the headless driver opens no browser"));
}

int HeadlessShell::run_event_loop(
    const std::function<std::expected<void, std::string>()>& on_ready,
    const std::function<bool(shell::Call)>& dispatch) {
  if (auto ready = on_ready(); !ready) {
    err_ << "Failed to setup app: error encountered during setup hook: " << ready.error() << '\n';
    err_.flush();
    return 101;
  }
  // Each call's answer becomes one line carrying the request's id.
  const auto responder_for = [this](const nlohmann::json& id) {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    return queued_responder([this, id_text = id.dump()](shell::Answer answer) {
      std::string line = "{\"id\":" + id_text;
      if (answer.ok) {
        line += ",\"ok\":" + answer.value_json + "}";
      } else {
        line += ",\"error\":" + nlohmann::json(answer.error).dump() + "}";
      }
      write_line(line);
      // Counted down only after the line is written, so the end of the input cannot overtake an
      // answer.
      std::lock_guard lock(mutex_);
      --outstanding_;
    });
  };

  std::string text;
  while (std::getline(in_, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json request;
    nlohmann::json id = nullptr;
    try {
      request = nlohmann::json::parse(text);
    } catch (const std::exception&) {
      responder_for(nullptr)(shell::Answer{false, {}, "request line is not JSON"});
      continue;
    }
    // Taken before the command check so that the error still names its request: {"id":7} gives
    // {"id":7,"error":"request line has no command"}.
    if (request.is_object() && request.contains("id")) id = request["id"];
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      responder_for(id)(shell::Answer{false, {}, "request line has no command"});
      continue;
    }
    shell::Call call;
    call.command = request["command"].get<std::string>();
    if (request.contains("args")) call.args = request["args"];
    call.respond = responder_for(id);
    // `dispatch` takes the call by value, so this copy still holds its responder when the command
    // is declined.
    if (!dispatch(call)) call.respond(shell::Answer{false, {}, command_not_found_message(call.command)});
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return outstanding_ == 0 && queue().idle(); });
  return 0;
}

}  // namespace kestrune
