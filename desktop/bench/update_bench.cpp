// Update planning of a large release: the diff of the installed manifest
// against the target's files, then the plan with its sorted path lists and
// its hash. Nothing touches the disk; the work should grow linearly with the
// number of files (apart from the sorts). Paths are ASCII, or carry a Greek
// folder so that every key goes through the full Unicode lower-casing.
#include <benchmark/benchmark.h>

#include "support/release_builder.h"
#include "support/typed_values.h"
#include "update/update_diff.h"
#include "update/update_plan.h"

namespace kestrune {
namespace {

struct Fixture {
  installation::InstalledManifest current;
  std::vector<FileRecord> target;
};

Fixture make_fixture(std::size_t files, bool unicode) {
  testing::ManifestSigner signer;
  testing::ReleaseBuilder builder(signer);
  auto base = testing::generate_release_files(files, files * 16, 42, 0.2);
  if (unicode) {
    for (auto& [path, bytes] : base) path = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/" + path;
  }
  const auto derived = testing::derive_release_files(base, 7);
  const testing::Release installed = builder.build(base);
  const testing::Release target = builder.build(derived);
  Fixture f;
  f.current.schemaVersion = 1;
  for (const auto& file : installed.files) {
    f.current.files.push_back({file.path, file.storageObjectId, file.sha256, file.sizeBytes});
  }
  f.target = target.files;
  return f;
}

void BM_DiffAndPlan(benchmark::State& state) {
  const Fixture fixture = make_fixture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const update::PlanRequest request{"/games/title", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                    "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b", "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d",
                                    testing::digest(std::string(64, 'a'))};
  std::size_t objects = 0;
  for (auto _ : state) {
    auto diff = update::compute_update_diff(fixture.current, fixture.target);
    if (!diff) state.SkipWithError("diff refused");
    auto plan = update::plan_from_diff(request, *diff);
    if (!plan) state.SkipWithError("plan refused");
    objects = plan->planObjects.size();
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
  state.counters["objects"] = static_cast<double>(objects);
}

BENCHMARK(BM_DiffAndPlan)
    ->ArgsProduct({{10'000, 30'000, 100'000}, {0, 1}})
    ->ArgNames({"files", "unicode"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
