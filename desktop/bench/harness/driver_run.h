// One command of the headless driver `kestrune-cmd`, run the way the
// window's user meets it: a driver process of its own that reads the one
// request line, answers it and exits. Measured as a whole process (start-up
// included, as for the reference tools), with the steps its progress events
// name timed as they arrive.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/measured_process.h"

namespace kestrune::bench {

// How to start a driver against one fake store.
struct DriverSetup {
  std::string binary;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::string log_path;  // the driver's diagnostic lines, appended
};

// A driver whose data directory is `data_dir`, reaching the store that
// printed `store_info`.
DriverSetup driver_setup(const nlohmann::json& store_info, const std::string& data_dir,
                         const std::string& log_path);

// A stretch of a command's run: "start-up" (to its first event), each
// stage/step its events name (from its first event to the next step's),
// "answer" (from the last event to the answer) and "exit" (from the answer
// to the end of the process).
struct Phase {
  std::string name;
  double seconds = 0;
};

struct CommandRun {
  ProcessRun process;
  // {"ok": ...} or {"error": ...}; null when none came. An answer longer
  // than kLineKept bytes holds a note in place of its value.
  nlohmann::json answer;
  std::vector<Phase> phases;
  std::size_t events = 0;
};

CommandRun run_command(const DriverSetup& setup, std::string_view command,
                       const nlohmann::json& args = nlohmann::json::object());

// Where a command's time went, in seconds: "4.47 wall, 3.10 CPU: start-up
// 0.20, preparing/authorize 0.02, ..." (CPU: user and system time, all
// threads; wall time beyond it was spent waiting, on the disk among others).
std::string time_text(const CommandRun& run);

// The answer's "ok" member; throws with the answer and the log's path when
// the command did not answer with one.
const nlohmann::json& expect_ok(const CommandRun& run, std::string_view command, const DriverSetup& setup);

}  // namespace kestrune::bench
