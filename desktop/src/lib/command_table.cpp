/*
 * Looks up a host call by command name and runs its body on a thread of its own, then answers
 * through the call. The calling thread only finds the command, counts it as running and starts the
 * thread; the argument check, the runtime and the body's errors are dealt with on the new one. The
 * runtime must be set before a command can succeed, and the count is what lets the destructor wait
 * for detached threads.
 */
#include "lib/command_table.h"

#include "common/threads.h"
#include "platform/process_memory.h"

namespace kestrune::lib {
namespace {

std::string describe_json_type(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

host::Answer rejection(std::string text) { return host::Answer{false, {}, std::move(text)}; }

}  // namespace

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// With the arguments {"id": 5} and the key id, the error names the integer 5 and ends in "expected
// a string". Arguments that are no object, null included, are reported as a missing key.
std::expected<std::string, std::string> take_string_argument(const nlohmann::json& args, std::string_view key,
                                                             std::string_view command) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(prefix + "command " + std::string(command) + " missing required key " +
                           std::string(key));
  }
  if (!it->is_string()) {
    return std::unexpected(prefix + "invalid type: " + describe_json_type(*it) + ", expected a string");
  }
  return it->get<std::string>();
}

CommandTable::CommandTable(host::Host& host, std::vector<CommandSpec> commands)
    : host_(host), commands_(std::move(commands)) {}

// The threads hold this and a pointer into commands_, so neither may go while one runs.
CommandTable::~CommandTable() { wait_until_idle(); }

void CommandTable::set_runtime(std::shared_ptr<const DownloaderRuntime> runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = std::move(runtime);
}

bool CommandTable::invoke_handler(host::Call& call) {
  const CommandSpec* match = nullptr;
  for (const auto& spec : commands_) {
    if (spec.name == call.command) {  // whole, case-sensitive bytes
      match = &spec;
      break;
    }
  }
  if (match == nullptr) return false;

  {
    // Counted before the thread starts, so a wait that begins now cannot see zero while this
    // command is still to run.
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Shared, so that the call is still here to be answered when the thread cannot be started.
  auto shared_call = std::make_shared<host::Call>(std::move(call));
  auto started = start_named_thread("kestrune-cmd", 0,
                                    [this, match, shared_call] { run_wrapper(*match, std::move(*shared_call)); });
  if (!started) {
    shared_call->respond(rejection(std::string(error_code(DownloaderError::RuntimeUnavailable))));
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  } else {
    started->detach();
  }
  // True even when no thread started, since the call has been answered.
  return true;
}

void CommandTable::run_wrapper(const CommandSpec& spec, host::Call call) {
  host::Answer answer;
  try {
    std::string argument;
    bool ready = true;
    if (!spec.argument.empty()) {
      auto taken = take_string_argument(call.args, spec.argument, spec.name);
      if (taken) {
        argument = std::move(*taken);
      } else {
        answer = rejection(std::move(taken.error()));
        ready = false;
      }
    }
    if (ready) {
      CommandContext context;
      {
        // The copy keeps the runtime alive for the whole body without holding the lock; a
        // set_runtime meanwhile reaches only commands that take theirs later.
        std::lock_guard lock(mutex_);
        context.runtime = runtime_;
      }
      context.host = &host_;
      if (!context.runtime) {
        answer = rejection(std::string(error_code(DownloaderError::RuntimeUnavailable)));
      } else {
        CommandResult result = spec.body(context, std::move(argument));
        // What the body let go leaves the process before its answer is
        // copied out (see hand_back_free_memory).
        platform::hand_back_free_memory();
        answer = result ? host::Answer{true, std::move(*result), {}}
                        : rejection(std::string(job_error_code(result.error())));
      }
    }
  } catch (...) {
    // A body that ends abnormally answers like a failed blocking task; its
    // details are dropped.
    answer = rejection(std::string(error_code(DownloaderError::RuntimeUnavailable)));
  }
  // An exception that left the thread here would end the program, so a failed answer is dropped
  // and the count still goes down.
  try {
    call.respond(std::move(answer));
  } catch (...) {
  }
  // Nothing of the call outlives the count: the program may end right after.
  { const host::Call released = std::move(call); }
  std::lock_guard lock(mutex_);
  --running_;
  // Notified under the lock: a waiting destructor cannot go on and destroy idle_ before this call
  // returns.
  idle_.notify_all();
}

void CommandTable::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace kestrune::lib
