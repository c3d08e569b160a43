// A program run to its end as a child of the benchmark and measured from
// outside: wall time, CPU time and peak resident memory, as wait4 reports
// them for that process alone, with each line of its standard output handed
// over as it arrives.
//
// A child started with posix_spawn inherits the benchmark's own peak
// memory in its peak (the kernel carries the larger of the two across
// exec), so the process that starts the measured ones must stay small:
// anything large is done in a helper process of its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::bench {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
  // The whole environment; none: ours.
  std::optional<std::map<std::string, std::string>> environment;
  std::string input;                     // written to its standard input, which is then closed
  std::string error_path = "/dev/null";  // standard error, appended
  std::string output_path;               // standard output; empty: handed to the line sink
};

struct ProcessRun {
  double seconds = 0;      // from just before the start to the end
  double cpu_seconds = 0;  // user + system
  double peak_mib = 0;     // peak resident set
  int status = -1;         // exit code, or 128 + the signal that ended it
  bool ok() const { return status == 0; }
};

// `at` counts seconds from the start of the process. A line longer than
// kLineKept bytes is handed over cut to its first kLineKept bytes (`whole`
// false): the measuring process must not hold a large answer.
inline constexpr std::size_t kLineKept = 1 << 16;
using LineSink = std::function<void(double at, std::string_view line, bool whole)>;

// Runs the program and waits for its end; a program that cannot be started
// ends with status 127.
ProcessRun run_process(const ProcessSpec& spec, const LineSink& on_line = {});

// The same, standard output discarded and standard error appended to `log`.
ProcessRun run_quietly(std::vector<std::string> argv, const std::string& log);

// The benchmark's own peak resident memory: the least any child reports.
double own_peak_mib();

}  // namespace kestrune::bench
