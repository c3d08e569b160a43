// What a large release costs the driver in memory: the peak resident memory
// (wait4's figure) of `downloader_resolve_download`, of
// `downloader_preflight_installation` and of the first installation,
// `downloader_start_download`, each a driver process of its own, against a
// fake store whose release has N files, beside the base: a driver that only
// reads the saved state (`downloader_installation_state`). Prints the
// peaks, the memory per file above the base and the commands' times, with
// the target of 20 MiB + 1 KiB per file.
//
// Each round's first installation meets a store started afresh (same
// identifiers, sessions forgotten) and installs into a new folder with a
// new data directory, removed once measured.
//
//   manifest_memory_bench [--files=N[,N...]] [--rounds=N] [--dir=PATH]
//
// Defaults: 50,000 and 200,000 files (of 64 bytes; a quarter share another
// file's object), 3 rounds each. A quick run: --files=5000 --rounds=1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_bench_options.h"
#include "harness/bench_programs.h"
#include "harness/bench_store.h"
#include "harness/driver_run.h"
#include "harness/peak_memory.h"
#include "harness/spread.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::uint64_t kFileBytes = 64;

std::vector<std::size_t> file_counts(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--files=")) continue;
    std::stringstream list(arg.substr(8));
    for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoul(item));
  }
  if (counts.empty()) counts = {50'000, 200'000};
  return counts;
}

struct CommandFigures {
  std::vector<double> peak_mib;
  std::vector<double> seconds;
};

// The first installation of the release, round after round.
CommandFigures install(const std::string& work, const std::vector<std::string>& store_args, std::size_t files,
                       std::size_t rounds) {
  CommandFigures figures;
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string dir = work + "/install-" + std::to_string(files) + "-" + std::to_string(round);
    {
      const BenchStore store(dir + "/store", store_args);
      const DriverSetup setup = driver_setup(store.info(), dir + "/data", work + "/driver.log");
      const CommandRun run = run_command(setup, "downloader_start_download", {{"destination", dir + "/game"}});
      const nlohmann::json& answer = expect_ok(run, "downloader_start_download", setup);
      if (answer.value("status", "") != "COMPLETED") throw std::runtime_error("installation: " + answer.dump());
      figures.peak_mib.push_back(run.process.peak_mib);
      figures.seconds.push_back(run.process.seconds);
    }
    fs::remove_all(dir);
  }
  return figures;
}

void measure(const std::string& work, std::size_t files, std::size_t rounds) {
  const std::size_t distinct = files - files / 4;
  const std::vector<std::string> store_args{"--files", std::to_string(files), "--total-size",
                                            std::to_string(distinct * kFileBytes)};
  struct Command {
    const char* name;
    nlohmann::json args;
    CommandFigures figures;
  };
  std::vector<Command> commands{{"downloader_installation_state", nlohmann::json::object(), {}},
                                {"downloader_resolve_download", nlohmann::json::object(), {}},
                                {"downloader_preflight_installation", {{"destination", work + "/game"}}, {}}};
  {
    BenchStore store(work + "/store-" + std::to_string(files), store_args);
    const DriverSetup setup = driver_setup(store.info(), work + "/data", work + "/driver.log");
    for (std::size_t round = 0; round < rounds; ++round) {
      for (auto& c : commands) {
        const CommandRun run = run_command(setup, c.name, c.args);
        expect_ok(run, c.name, setup);
        c.figures.peak_mib.push_back(run.process.peak_mib);
        c.figures.seconds.push_back(run.process.seconds);
      }
    }
  }
  const CommandFigures installed = install(work, store_args, files, rounds);
  const double base = spread_of(commands[0].figures.peak_mib).median;
  std::printf("%zu files (%zu objects): base %.1f MiB (a driver reading the saved state)\n", files, distinct, base);
  const auto print = [&](const char* name, const CommandFigures& figures) {
    std::printf("  %-34s %s; %s s\n", name, peak_memory_text(spread_of(figures.peak_mib), base, files).c_str(),
                spread_text(spread_of(figures.seconds)).c_str());
  };
  for (std::size_t i = 1; i < commands.size(); ++i) print(commands[i].name, commands[i].figures);
  print("downloader_start_download", installed);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const FileBenchOptions o = parse_file_bench_options(argc, argv, 0);
  const std::string work = (fs::path(o.dir) / ("kestrune-manifest-memory-" + std::to_string(::getpid()))).string();
  fs::create_directories(work);
  std::printf("manifest_memory_bench: %s; peaks are medians of %zu rounds, times min / median / max\n",
              machine_text().c_str(), o.rounds);
  for (const std::size_t files : file_counts(argc, argv)) measure(work, files, o.rounds);
  std::printf(
      "the benchmark's own peak RSS: %.1f MiB (a floor under every peak above); load average at the end %s\n",
      own_peak_mib(), load_average().c_str());
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  return kestrune::bench::report_failures("manifest_memory_bench", [&] { return kestrune::run(argc, argv); });
}
