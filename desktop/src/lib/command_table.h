// The front-end's commands, matched by exact name, each run by a wrapper
// that takes its arguments by camelCase key, runs the command's body on a
// worker thread and answers the call exactly once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/host.h"
#include "lib/job_error.h"
#include "lib/runtime.h"

namespace kestrune::lib {

// What a command body gives: the JSON text of its result, or the error it
// met, whose code text the command answers with (the one place where an
// error becomes text).
using CommandResult = JobResult<std::string>;

// The context a body runs with.
struct CommandContext {
  std::shared_ptr<const DownloaderRuntime> runtime;
  host::Host* host = nullptr;
};

struct CommandSpec {
  std::string_view name;
  // The one JSON argument the command takes, or empty for none.
  std::string_view argument;
  std::function<CommandResult(const CommandContext&, std::string argument)> body;
};

class CommandTable {
 public:
  CommandTable(host::Host& host, std::vector<CommandSpec> commands);
  ~CommandTable();
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Set once by the setup hook, before any call is dispatched.
  void set_runtime(std::shared_ptr<const DownloaderRuntime> runtime);

  // True when the name is one of the table's (exact, case-sensitive) and the
  // command's wrapper has started; the call then belongs to it. False leaves
  // the call untouched, for the host to reject with its "not found" text.
  bool invoke_handler(host::Call& call);

  // Blocks until every started wrapper has answered.
  void wait_until_idle();

 private:
  void run_wrapper(const CommandSpec& spec, host::Call call);

  host::Host& host_;
  std::vector<CommandSpec> commands_;
  std::shared_ptr<const DownloaderRuntime> runtime_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// The host's rejection of a call whose name matches no command.
std::string command_not_found_message(std::string_view name);

// Takes a JSON argument by key: its text, or the host's argument message.
std::expected<std::string, std::string> take_string_argument(const nlohmann::json& args, std::string_view key,
                                                             std::string_view command);

// The commands whose bodies exist, in the table's order.
std::vector<CommandSpec> downloader_commands();

}  // namespace kestrune::lib
