// What the back-end needs of the program that hosts it: the desktop window
// (GTK + WebKit) or the headless command driver. Both reach the back-end
// through the same command table; only this interface differs.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::shell {

// One answer to one command call: a JSON value on success, or a rejection
// whose text is an error code (or the shell's own message).
struct Answer {
  bool ok = false;
  std::string value_json;  // when ok: the JSON text of the result
  std::string error;       // when not ok: the rejection text
};

using Responder = std::function<void(Answer)>;

// One command call from the page: its exact name, its argument object and
// the means to answer it exactly once.
struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  Responder respond;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Builds the application context (the window's configuration and assets).
  // Runs on its own thread with an 8 MiB stack; throws when it cannot.
  virtual void build_app_context() = 0;

  // Creates the window (if any), calls `on_ready` once on the calling thread
  // when the loop is ready, then delivers calls to `dispatch` until the
  // program ends. `on_ready` failing ends the program. Returns the exit code.
  virtual int run_event_loop(const std::function<std::expected<void, std::string>()>& on_ready,
                             const std::function<bool(Call)>& dispatch) = 0;

  // Sends an event with a JSON payload to the page and every listener.
  // Events and answers leave in the order they are given.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // Opens a URL with the system's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace kestrune::shell
