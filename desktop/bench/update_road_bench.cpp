// The update road beside rsync, measured in one run: an installation made
// by a first installation through the headless driver from the fake store,
// then, round after round, the update's check, preparation, apply (the store
// refusing the completion, so that a rollback is allowed) and rollback,
// each a driver process of its own, each followed at once by its reference
// over plain copies of the two releases' trees:
//   check     beside  rsync -an --delete new/ copy/  (a dry run)
//   prepare   beside  rsync -a --delete new/ copy/, and beside curl fetching
//                     just the objects the update needs (then sha256sum, and
//                     alone)
//   apply     beside  rsync -a --delete new/ copy/
//   rollback  beside  rsync -a --delete old/ copy/   (back to the old tree)
// The copy holds the old release before each forward reference (it is put
// back, untimed, between the prepare's and the apply's). Unchanged files
// have the same modification time in both trees and changed ones another,
// so rsync's quick check finds exactly the changes.
//
// Prints, for each step, min / median / max over the rounds of both times
// and of their ratio, and the command's peak resident memory (wait4's
// figure for its driver process), beside the targets, and the peak of the
// first installation that made the installation (once, before the rounds)
// with its memory per file above the base (a driver reading the saved
// state, run once after it) beside the same target; then where the last
// round's commands spent their time, by the steps their progress events
// name.
//
// The store is started afresh for each round (same identifiers, sessions
// forgotten), so that every round meets the same store. Page caches are
// not dropped: every tree was written or read shortly before the step that
// reads it, for both sides alike, and the disk is flushed (sync) before
// every timed command so that neither side pays for the other's writeback.
// rsync leaves its writes to the kernel; the program flushes its own.
//
//   update_road_bench [--files=N] [--size=MIB] [--rounds=N] [--dir=PATH]
//                     [--checks=N [--other-driver=PATH]]
//
// With --checks, the rounds give way to N checks alone over the one
// installation, each a driver process timed whole; with --other-driver they
// alternate between the driver built beside the benchmark and that one (an
// older build, or a script that profiles it), run for run.
//
// Defaults: 20,000 files and 1,364 MiB (1.43 GB) installed, 3 rounds, under
// the temporary directory (it needs about five times the size free there).
// A quick run: --files=2000 --size=136 --rounds=1.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_bench_options.h"
#include "harness/bench_programs.h"
#include "harness/bench_store.h"
#include "harness/driver_run.h"
#include "harness/measured_process.h"
#include "harness/object_fetch.h"
#include "harness/peak_memory.h"
#include "harness/release_trees.h"
#include "harness/step_figures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace bench;
using json = nlohmann::json;

struct Road {
  fs::path work;
  std::vector<std::string> store_args;
  std::string data, game, log;
  std::string old_tree, new_tree, copy;  // with their trailing '/'
};

double timed_tool(const std::vector<std::string>& argv, const std::string& log) {
  ::sync();
  const ProcessRun run = run_quietly(argv, log);
  if (!run.ok())
    throw std::runtime_error(argv[0] + " failed (exit " + std::to_string(run.status) + "; see " + log + ")");
  return run.seconds;
}

CommandRun timed_command(const DriverSetup& setup, std::string_view command, const json& args = json::object()) {
  ::sync();
  return run_command(setup, command, args);
}

struct Figures {
  StepFigures check, prepare, prepare_curl, prepare_curl_alone, apply, rollback;
  json counts;
  std::size_t objects = 0;
  std::uint64_t object_bytes = 0;
  std::vector<std::pair<std::string, std::string>> times;  // where the last round's time went
};

struct CheckRuns {
  std::size_t count = 0;
  std::string other_driver;
};

CheckRuns parse_check_runs(int argc, char** argv) {
  CheckRuns c;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--checks=")) c.count = std::stoul(arg.substr(9));
    if (arg.starts_with("--other-driver=")) c.other_driver = arg.substr(15);
  }
  return c;
}

// The check alone, again and again, against a store started once.
void run_checks(const Road& road, const CheckRuns& runs) {
  BenchStore store((road.work / "store").string(), road.store_args);
  const DriverSetup own = driver_setup(store.info(), road.data, road.log);
  DriverSetup other = own;
  if (!runs.other_driver.empty()) other.binary = runs.other_driver;
  for (std::size_t i = 0; i < runs.count; ++i) {
    for (const DriverSetup* setup : {&own, static_cast<const DriverSetup*>(&other)}) {
      if (setup == &other && runs.other_driver.empty()) continue;
      const CommandRun check = timed_command(*setup, "downloader_check_update");
      const json& counts = expect_ok(check, "downloader_check_update", *setup);
      std::printf("check %zu, %s: %s; peak RSS %.1f MiB; %s\n", i + 1, setup == &own ? "this build" : "other",
                  time_text(check).c_str(), check.process.peak_mib, counts.dump().c_str());
      std::fflush(stdout);
    }
  }
}

void run_round(const Road& road, std::size_t round, Figures& f) {
  BenchStore store((road.work / "store").string(), road.store_args);
  const DriverSetup setup = driver_setup(store.info(), road.data, road.log);
  f.times.clear();
  auto keep = [&](const char* name, const CommandRun& run) { f.times.emplace_back(name, time_text(run)); };

  const CommandRun check = timed_command(setup, "downloader_check_update");
  f.counts = expect_ok(check, "downloader_check_update", setup);
  if (f.counts.value("status", "") != "AVAILABLE") throw std::runtime_error("no update: " + f.counts.dump());
  const std::string session = f.counts["sessionId"];
  f.check.add(check.process.seconds, timed_tool({"rsync", "-an", "--delete", road.new_tree, road.copy}, road.log),
              check.process.peak_mib);
  keep("check", check);

  const CommandRun prepare = timed_command(setup, "downloader_prepare_update");
  expect_ok(prepare, "downloader_prepare_update", setup);
  const ObjectList list = list_session_objects("update", store,
                                               (road.work / ("fetch-" + std::to_string(round))).string());
  ::sync();
  const FetchRun fetched = fetch_with_curl(list);
  if (!fetched.ok) throw std::runtime_error("curl's fetch failed: see " + list.config);
  f.objects = list.objects;
  f.object_bytes = list.bytes;
  f.prepare_curl.add(prepare.process.seconds, fetched.seconds, prepare.process.peak_mib);
  f.prepare_curl_alone.add(prepare.process.seconds, fetched.curl_seconds, prepare.process.peak_mib);
  f.prepare.add(prepare.process.seconds,
                timed_tool({"rsync", "-a", "--delete", road.new_tree, road.copy}, road.log),
                prepare.process.peak_mib);
  keep("prepare", prepare);
  timed_tool({"rsync", "-a", "--delete", road.old_tree, road.copy}, road.log);  // the copy back to the old release

  store.control("refuse-completion");
  const CommandRun apply = timed_command(setup, "downloader_apply_update", {{"sessionId", session}});
  if (apply.answer.value("error", "") != "DOWNLOAD_API_UNAVAILABLE") {
    throw std::runtime_error("apply answered " + apply.answer.dump() + " (see " + road.log + ")");
  }
  f.apply.add(apply.process.seconds, timed_tool({"rsync", "-a", "--delete", road.new_tree, road.copy}, road.log),
              apply.process.peak_mib);
  keep("apply", apply);
  if (round == 0) expect_same_tree(road.game, road.new_tree, road.log, "after the apply");

  const CommandRun rollback = timed_command(setup, "downloader_rollback_update", {{"sessionId", session}});
  const json rolled = expect_ok(rollback, "downloader_rollback_update", setup);
  if (rolled.value("status", "") != "CONFIRMED") throw std::runtime_error("rollback answered " + rolled.dump());
  f.rollback.add(rollback.process.seconds,
                 timed_tool({"rsync", "-a", "--delete", road.old_tree, road.copy}, road.log),
                 rollback.process.peak_mib);
  keep("rollback", rollback);
  if (round == 0) expect_same_tree(road.game, road.old_tree, road.log, "after the rollback");
}

int run(const FileBenchOptions& o, const CheckRuns& checks) {
  Road road;
  road.work = fs::path(o.dir) / ("kestrune-update-road-" + std::to_string(::getpid()));
  road.data = (road.work / "data").string();
  road.game = (road.work / "game").string();
  road.log = (road.work / "driver.log").string();
  road.old_tree = (road.work / "old").string() + "/";
  road.new_tree = (road.work / "new").string() + "/";
  road.copy = (road.work / "copy").string() + "/";
  fs::create_directories(road.work);

  const std::uint64_t installed = o.mib << 20;
  const ReleaseShape shape = release_shape(o.files, installed);
  road.store_args = release_store_arguments(shape);
  const std::string load_before = machine_text();
  std::printf("update_road_bench: %zu files, %.1f MB installed, %zu rounds, in %s\n", o.files,
              static_cast<double>(installed / o.files * o.files) / 1e6, o.rounds, road.work.c_str());
  std::fflush(stdout);

  write_trees_in_helper(shape, road.work, road.log);
  if (!run_quietly({"cp", "-a", road.old_tree, road.copy}, road.log).ok()) throw std::runtime_error("cp -a");

  // The first installation's figures: its time, its peak and the base's.
  double install_seconds = 0, install_peak = 0, base_peak = 0;
  {
    const BenchStore store((road.work / "store").string(), road.store_args);
    const DriverSetup setup = driver_setup(store.info(), road.data, road.log);
    const CommandRun install = timed_command(setup, "downloader_start_download", {{"destination", road.game}});
    expect_ok(install, "downloader_start_download", setup);
    const CommandRun base = run_command(setup, "downloader_installation_state");
    expect_ok(base, "downloader_installation_state", setup);
    install_seconds = install.process.seconds;
    install_peak = install.process.peak_mib;
    base_peak = base.process.peak_mib;
    std::printf("first installation: %.2f s, peak RSS %.1f MiB\n", install_seconds, install_peak);
    expect_same_tree(road.game, road.old_tree, road.log, "after the first installation");
  }

  if (checks.count > 0) {
    run_checks(road, checks);
    fs::remove_all(road.work);
    return 0;
  }

  Figures f;
  for (std::size_t round = 0; round < o.rounds; ++round) {
    run_round(road, round, f);
    std::printf("round %zu done\n", round + 1);
    std::fflush(stdout);
  }

  std::printf("update: %llu new, %llu modified, %llu deleted files; %zu objects, %.1f MB to download\n",
              f.counts.value("newFiles", 0ull), f.counts.value("modifiedFiles", 0ull),
              f.counts.value("deletedFiles", 0ull), f.objects, static_cast<double>(f.object_bytes) / 1e6);
  std::printf("machine: %s at the start, %s at the end\n", load_before.c_str(), load_average().c_str());
  std::printf(
      "page caches kept (warm for both sides), sync before every timed command; min / median / max of %zu "
      "rounds:\n",
      o.rounds);
  const double peak_target = peak_figure_mib(o.files);
  std::printf("%-26s %.2f s, once before the rounds; %s (base %.1f MiB: a driver reading the saved state)\n",
              "downloader_start_download", install_seconds,
              peak_memory_text(install_peak, base_peak, o.files).c_str(), base_peak);
  print_step("downloader_check_update", "rsync -an --delete", f.check, 2.0, peak_target);
  print_step("downloader_prepare_update", "rsync -a --delete", f.prepare, 2.5, peak_target);
  print_step("", "curl+sha256sum of the objects", f.prepare_curl, 2.5, 0);
  print_step("", "curl alone", f.prepare_curl_alone, 2.5, 0);
  print_step("downloader_apply_update", "rsync -a --delete", f.apply, 1.5, peak_target);
  print_step("downloader_rollback_update", "rsync back to the old tree", f.rollback, 1.5, peak_target);
  std::printf("where the last round's commands spent their time (s):\n");
  for (const auto& [name, text] : f.times) std::printf("  %s: %s\n", name.c_str(), text.c_str());
  std::printf("the benchmark's own peak RSS: %.1f MiB (a floor under every peak above)\n", own_peak_mib());
  fs::remove_all(road.work);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  return bench::report_failures("update_road_bench", [&] {
    int code = 0;
    if (bench::run_object_list_helper(argc, argv, code) || bench::run_release_tree_helper(argc, argv, code)) {
      return code;
    }
    return run(bench::parse_file_bench_options(argc, argv, 20'000, 1364), parse_check_runs(argc, argv));
  });
}
