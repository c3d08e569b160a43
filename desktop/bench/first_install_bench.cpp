// A first installation of many small files through the headless driver
// from the fake store over TLS, beside curl fetching the same objects in the
// same run: the URLs the store grants, four at a time, then sha256sum of
// every file (as download_bench's reference does); curl's own time is given
// apart too. A second reference follows the store's order of calls: libcurl
// fetching the same objects in groups of four, each group authorised before
// and reported after its fetches (see harness/store_order_fetch.h).
//
// Each round starts the store afresh (same identifiers, sessions
// forgotten) and installs into a new folder with a new data directory; the
// driver runs first, then curl, then curl in the store's order, each after
// a sync. Outputs stay until the end, so that no side pays for deleting
// another's files.
//
// Prints min / median / max over the rounds of the whole command's time
// (a driver process of its own, start-up included) and of its transfer
// (from the first object authorised to the last byte downloaded, by its
// progress events), each beside the reference's, with their ratios,
// milliseconds per object, the store's order beside curl alone and the
// command's transfer beside the store's order, the driver's peak resident
// memory with its memory per file above the base (a driver reading the
// saved state, run after the installation, untimed) beside the target of
// 20 MiB + 1 KiB per file, and where the last round's command spent its
// time by the steps its events name. The engine's own per-group profile is
// not reported by the driver; download_bench prints it for a run made
// in-process.
//
//   first_install_bench [--files=N] [--size=MIB] [--rounds=N] [--dir=PATH]
//
// Defaults: 10,000 files over 7,500 objects of about 107 KB (763 MiB; a
// quarter of the files share another's object), 3 rounds, under the
// temporary directory. A quick run: --files=1000 --size=76 --rounds=1.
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
#include "harness/object_fetch.h"
#include "harness/peak_memory.h"
#include "harness/step_figures.h"
#include "harness/store_order_fetch.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr double kShareRatio = 0.25;

// From the first "authorize" event to the last download event.
double transfer_seconds(const std::vector<Phase>& phases) {
  double seconds = 0;
  for (const auto& p : phases) {
    if (p.name.ends_with("/authorize") || p.name.starts_with("downloading/")) seconds += p.seconds;
  }
  return seconds;
}

int run(const FileBenchOptions& o) {
  const fs::path work = fs::path(o.dir) / ("kestrune-first-install-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string log = (work / "driver.log").string();
  const std::vector<std::string> store_args{"--files",       std::to_string(o.files),
                                            "--total-size",  std::to_string(o.mib << 20),
                                            "--share-ratio", std::to_string(kShareRatio)};
  const std::string load_before = machine_text();

  StepFigures whole, whole_curl, transfer;
  // The store's order beside curl alone, and the command's transfer beside it.
  StepFigures order, transfer_order;
  std::vector<double> base_mib;  // a driver reading the saved state
  std::string last_time;
  StoreOrderRun last_order;
  std::size_t objects = 0;
  std::uint64_t bytes = 0;
  for (std::size_t round = 0; round < o.rounds; ++round) {
    const fs::path dir = work / ("round-" + std::to_string(round));
    BenchStore store((dir / "store").string(), store_args);
    const DriverSetup setup = driver_setup(store.info(), (dir / "data").string(), log);
    ::sync();
    const CommandRun install = run_command(setup, "downloader_start_download",
                                           {{"destination", (dir / "game").string()}});
    const auto& answer = expect_ok(install, "downloader_start_download", setup);
    if (answer.value("status", "") != "COMPLETED") throw std::runtime_error("installation: " + answer.dump());
    const CommandRun base = run_command(setup, "downloader_installation_state");
    expect_ok(base, "downloader_installation_state", setup);
    base_mib.push_back(base.process.peak_mib);

    const ObjectList list = list_session_objects("initial", store, (dir / "fetch").string());
    ::sync();
    const FetchRun fetched = fetch_with_curl(list);
    if (!fetched.ok) throw std::runtime_error("curl's fetch failed: see " + list.config);
    ::sync();
    const StoreOrderRun ordered = fetch_in_store_order(store, (dir / "order").string());
    objects = list.objects;
    bytes = list.bytes;
    const double transferring = transfer_seconds(install.phases);
    whole.add(install.process.seconds, fetched.seconds, install.process.peak_mib);
    whole_curl.add(install.process.seconds, fetched.curl_seconds, install.process.peak_mib);
    transfer.add(transferring, fetched.curl_seconds, install.process.peak_mib);
    order.add(ordered.seconds, fetched.curl_seconds, 0);
    transfer_order.add(transferring, ordered.seconds, install.process.peak_mib);
    last_time = time_text(install);
    last_order = ordered;
    std::printf("round %zu done\n", round + 1);
    std::fflush(stdout);
  }

  std::printf("first_install_bench: %zu files, %zu objects, %.1f MB; %s at the start, %s at the end\n", o.files,
              objects, static_cast<double>(bytes) / 1e6, load_before.c_str(), load_average().c_str());
  std::printf("min / median / max of %zu rounds (page caches kept, sync before each side):\n", o.rounds);
  print_step("downloader_start_download", "curl+sha256sum", whole, 2.0, 0);
  print_step("", "curl alone", whole_curl, 2.0, 0);
  print_step("  its transfer", "curl alone", transfer, 2.0, 0);
  std::printf("curl in the store's order  %s s, ratio to curl alone %s; the command's transfer ÷ it %s\n",
              spread_text(spread_of(order.ours)).c_str(), spread_text(spread_of(order.ratio)).c_str(),
              spread_text(spread_of(transfer_order.ratio)).c_str());
  std::printf("  its last round's median group (ms): authorisation %.3f, four fetches %.3f, report %.3f\n",
              last_order.authorisation_ms, last_order.fetches_ms, last_order.report_ms);
  const double per_object = 1e3 / static_cast<double>(objects);
  std::printf("per object (median): transfer %.3f ms, curl %.3f ms, curl+sha256sum %.3f ms\n",
              spread_of(transfer.ours).median * per_object, spread_of(transfer.reference).median * per_object,
              spread_of(whole.reference).median * per_object);
  const double base = spread_of(base_mib).median;
  std::printf("driver %s (base %.1f MiB: a driver reading the saved state)\n",
              peak_memory_text(spread_of(whole.peak_mib), base, o.files).c_str(), base);
  std::printf("where the last round's command spent its time (s): %s\n", last_time.c_str());
  std::printf("the benchmark's own peak RSS: %.1f MiB (a floor under the driver's)\n", own_peak_mib());
  fs::remove_all(work);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  return bench::report_failures("first_install_bench", [&] {
    int code = 0;
    if (bench::run_object_list_helper(argc, argv, code)) return code;
    if (bench::run_store_order_helper(argc, argv, code)) return code;
    return run(bench::parse_file_bench_options(argc, argv, 10'000, 763));
  });
}
