// Resolution of a large release: reading the answer, the manifest's digest
// and signature, every file's checks and the objects' correspondence with
// the manifest. The work should grow linearly with the number of files:
// the target is microseconds per file within 20 % from 10k to 200k files.
//
// Memory per file is the allocator's count: the peak of the bytes held
// through operator new during one resolution (the answer's text, held
// before it, aside), divided by the number of files, measured in a pass of
// its own before the timed ones.
//
// The other work of a shared machine makes one resolution's time vary by a
// quarter either way, more than the sizes differ. So the sizes are measured
// alike: every repetition of every size resolves for at least two seconds
// of CPU time (about twenty resolutions of the smallest, one of the
// largest), the sizes' repetitions run interleaved in a random order, so
// that no size meets a quieter minute than another, and every size is
// measured in 7 repetitions, each on the same answer (--benchmark_min_time
// and --benchmark_repetitions set other figures). A summary after the table
// gives, for every size, the CPU time per file of each repetition, their
// median and minimum, and the memory per file; the spread of the time per
// file (slowest size over fastest) is taken between the medians. CPU time
// is used, which the other work of the machine disturbs less than the wall
// time beside it: the process's, the share of every thread that reads the
// manifest with it.
//
//   resolution_bench [Google Benchmark options]
//
// A quick run: --benchmark_filter='/(10000|30000)/' --benchmark_min_time=0.2.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "download_api/resolution.h"
#include "download_api/wire.h"
#include "harness/spread.h"
#include "support/release_builder.h"
#include "support/test_env.h"

namespace {

// The bytes held through operator new while counting is on, and their peak.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void note_allocation(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  const auto now = held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto seen = peak.load(std::memory_order_relaxed);
       now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed);) {
  }
}

void note_release(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}

void release(void* p) {
  note_release(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace kestrune {
namespace {

struct Fixture {
  download_api::ManifestPublicKey key;
  std::string body;
};

// A release of `files` files, a fifth of which share the object of another
// path, answered as a first download with every object pending.
Fixture make_fixture(std::size_t files) {
  testing::ManifestSigner signer;
  testing::ReleaseBuilder builder(signer);
  const testing::Release release = builder.build(testing::generate_release_files(files, files * 16, 42, 0.2));
  download_api::ResolveWire wire;
  wire.session = download_api::SessionWire{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                           "INITIAL",
                                           "ACTIVE",
                                           release.objects.size(),
                                           release.total_bytes(),
                                           0,
                                           0};
  wire.release = download_api::ReleaseWire{release.id, release.editionId, release.version};
  wire.manifest = release.manifest;
  for (const auto& object : release.objects) {
    wire.objects.push_back(
        download_api::ObjectWire{object.storageObjectId, object.sha256, object.sizeBytes, "PENDING"});
  }
  return Fixture{download_api::ManifestPublicKey{signer.public_key()}, *json::write(wire)};
}

bool resolve(const Fixture& fixture, testing::QuietEnv& quiet) {
  auto wire = json::read<download_api::ResolveWire>(fixture.body, download_api::kResolveAnswerOptions);
  auto resolved = download_api::validate_resolution(fixture.key, std::move(*wire), "INITIAL", true, quiet);
  benchmark::DoNotOptimize(resolved);
  return resolved.has_value();
}

// The peak of the bytes one resolution holds.
double peak_bytes(const Fixture& fixture, testing::QuietEnv& quiet) {
  held = 0;
  peak = 0;
  counting = true;
  (void)resolve(fixture, quiet);
  counting = false;
  return static_cast<double>(peak.load());
}

struct SizeFigures {
  std::vector<double> cpu_us_per_file;  // one per repetition
  std::vector<double> real_us_per_file;
  double bytes_per_file = 0;
};
std::map<std::int64_t, SizeFigures> figures;

// The answer of every size, built once, the first time the size runs, and
// its memory per file, counted then. The sizes' repetitions are interleaved,
// so every answer is kept for the whole run.
const Fixture& fixture_of(std::int64_t files, testing::QuietEnv& quiet) {
  static std::map<std::int64_t, Fixture> fixtures;
  auto [at, added] = fixtures.try_emplace(files);
  if (added) {
    at->second = make_fixture(static_cast<std::size_t>(files));
    figures[files].bytes_per_file = peak_bytes(at->second, quiet) / static_cast<double>(files);
  }
  return at->second;
}

void BM_ResolveAndVerify(benchmark::State& state) {
  testing::QuietEnv quiet;
  const Fixture& fixture = fixture_of(state.range(0), quiet);
  for (auto _ : state) {
    if (!resolve(fixture, quiet)) state.SkipWithError("resolution refused");
  }
  state.SetComplexityN(state.range(0));
  state.counters["body_bytes"] = static_cast<double>(fixture.body.size());
  state.counters["heap_bytes_per_file"] = figures[state.range(0)].bytes_per_file;
}

BENCHMARK(BM_ResolveAndVerify)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Complexity(benchmark::oN);

// The console's table, and the time per file of each repetition kept for
// the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.complexity_n <= 0) continue;
      // The table's unit is the millisecond.
      const double per_file = 1e3 / static_cast<double>(run.complexity_n);
      figures[run.complexity_n].cpu_us_per_file.push_back(run.GetAdjustedCPUTime() * per_file);
      figures[run.complexity_n].real_us_per_file.push_back(run.GetAdjustedRealTime() * per_file);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_summary() {
  double low = 0, high = 0;
  std::printf(
      "\nper file (CPU time of each repetition; heap: the allocator's peak count during one resolution):\n");
  for (const auto& [files, f] : figures) {
    if (f.cpu_us_per_file.empty()) continue;
    const bench::Spread spread = bench::spread_of(f.cpu_us_per_file);
    const double cpu = spread.median;
    std::printf("  %7lld files: median %6.2f us CPU (min %6.2f; %6.2f us wall), %6.0f heap bytes; each:",
                static_cast<long long>(files), cpu, spread.min, bench::spread_of(f.real_us_per_file).median,
                f.bytes_per_file);
    for (const double each : f.cpu_us_per_file) std::printf(" %.2f", each);
    std::printf("\n");
    low = low == 0 ? cpu : std::min(low, cpu);
    high = std::max(high, cpu);
  }
  if (low > 0) {
    std::printf(
        "  spread of the median CPU time per file: +%.0f %% (slowest size over fastest; target <= 20 %%: %s)\n",
        100.0 * (high / low - 1.0), high <= 1.2 * low ? "met" : "NOT met");
  }
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  // Seven repetitions of at least two seconds, interleaved, unless the
  // command line asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string least_time = "--benchmark_min_time=2";
  for (std::string* option : {&repetitions, &interleaving, &least_time}) {
    const std::string_view name = std::string_view(*option).substr(0, option->find('='));
    if (std::none_of(args.begin(), args.end(),
                     [&](const char* arg) { return std::string_view(arg).starts_with(name); })) {
      args.insert(args.begin() + 1, option->data());
    }
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kestrune::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kestrune::print_summary();
  return 0;
}
