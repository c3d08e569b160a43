#include "lib/headless_shell.h"

#include <istream>
#include <ostream>

#include "lib/command_table.h"

namespace kestrune {

HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out, std::ostream& err)
    : in_(in), out_(out), err_(err), writer_([this] { writer_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void HeadlessShell::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

void HeadlessShell::writer_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, and everything written
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    out_ << line << '\n';
    out_.flush();
    lock.lock();
    changed_.notify_all();
  }
}

void HeadlessShell::answered() {
  std::lock_guard lock(mutex_);
  --outstanding_;
  changed_.notify_all();
}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event,
                                                     std::string payload_json) {
  std::string line = "{\"event\":";
  line += nlohmann::json(std::string(event)).dump();
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  push(std::move(line));
  return {};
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
  std::string text;
  while (std::getline(in_, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json request;
    nlohmann::json id = nullptr;
    try {
      request = nlohmann::json::parse(text);
    } catch (const std::exception&) {
      push(R"({"id":null,"error":"request line is not JSON"})");
      continue;
    }
    if (request.is_object() && request.contains("id")) id = request["id"];
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      push("{\"id\":" + id.dump() + ",\"error\":\"request line has no command\"}");
      continue;
    }
    shell::Call call;
    call.command = request["command"].get<std::string>();
    if (request.contains("args")) call.args = request["args"];
    const std::string id_text = id.dump();
    call.respond = [this, id_text](shell::Answer answer) {
      std::string line = "{\"id\":" + id_text;
      if (answer.ok) {
        line += ",\"ok\":" + answer.value_json + "}";
      } else {
        line += ",\"error\":" + nlohmann::json(answer.error).dump() + "}";
      }
      push(std::move(line));
      answered();
    };
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    const std::string name = call.command;
    auto respond = call.respond;
    if (!dispatch(std::move(call))) {
      respond(shell::Answer{false, {}, command_not_found_message(name)});
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return outstanding_ == 0 && lines_.empty(); });
  return 0;
}

}  // namespace kestrune
