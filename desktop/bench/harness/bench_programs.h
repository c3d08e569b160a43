// Where the benchmark finds the programs it runs, and what it says about the
// machine it runs on.
#pragma once

#include <functional>
#include <string>

namespace kestrune::bench {

// The benchmark's own executable, which some benchmarks start again as a
// helper process.
std::string self_path();
// A program built beside the benchmark (kestrune-cmd, fake-store).
std::string program_path(const std::string& name);
// "/proc/loadavg"'s first three figures, e.g. "7.21 6.80 6.02".
std::string load_average();
// The core count and the load, for the heading of a benchmark's report.
std::string machine_text();

// Runs a benchmark's body; an exception it throws is told on standard error
// after the benchmark's name, and the exit code is then 1.
int report_failures(const char* name, const std::function<int()>& body);

}  // namespace kestrune::bench
