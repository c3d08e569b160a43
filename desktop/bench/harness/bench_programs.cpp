/*
 * Reads what the benchmarks need from Linux's /proc and turns an exception into an exit code.
 */
#include "harness/bench_programs.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrune::bench {

// Resolved through the kernel's link, so neither argv[0] nor the working directory matters;
// read_symlink throws when it fails.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string program_path(const std::string& name) {
  return (std::filesystem::path(self_path()).parent_path() / name).string();
}

// An unreadable file leaves the three figures empty and raises no error.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string machine_text() {
  return std::to_string(std::thread::hardware_concurrency()) + " cores, load average " + load_average();
}

int report_failures(const char* name, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace kestrune::bench
