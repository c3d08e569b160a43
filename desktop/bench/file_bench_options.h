// What the file benchmarks share: their command line
// (`--size=MIB --files=N --dir=PATH --rounds=N`) and a seconds timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrune::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FileBenchOptions {
  std::uint64_t mib = 1024;
  std::size_t files = 0;
  std::string dir = std::filesystem::temp_directory_path().string();
  std::size_t rounds = 3;  // for the benchmarks that repeat their measure
};

// The options given, over the defaults of `mib` MiB in `files` files under
// the temporary directory.
inline FileBenchOptions parse_file_bench_options(int argc, char** argv, std::size_t files,
                                                 std::uint64_t mib = 1024) {
  FileBenchOptions o;
  o.files = files;
  o.mib = mib;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--size=")) o.mib = std::stoull(arg.substr(7));
    if (arg.starts_with("--files=")) o.files = std::stoul(arg.substr(8));
    if (arg.starts_with("--dir=")) o.dir = arg.substr(6);
    if (arg.starts_with("--rounds=")) o.rounds = std::max<std::size_t>(1, std::stoul(arg.substr(9)));
  }
  return o;
}

}  // namespace kestrune::bench
