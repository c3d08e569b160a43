// Resolution of a large release: reading the answer, the manifest's digest
// and signature, every file's checks and the objects' correspondence with
// the manifest. The work should grow linearly with the number of files.
#include <benchmark/benchmark.h>

#include "download_api/resolution.h"
#include "download_api/wire.h"
#include "support/release_builder.h"
#include "support/test_env.h"

namespace kestrune {
namespace {

struct Fixture {
  ManifestPublicKey key;
  std::string body;
};

// A release of `files` files, a fifth of which share the object of another
// path, answered as a first download with every object pending.
Fixture make_fixture(std::size_t files) {
  testing::ManifestSigner signer;
  testing::ReleaseBuilder builder(signer);
  const testing::Release release =
      builder.build(testing::generate_release_files(files, files * 16, 42, 0.2));
  ResolveWire wire;
  wire.session = SessionWire{"0f8fad5b-d9cb-469f-a165-70867728950e", "INITIAL", "ACTIVE",
                             release.objects.size(), release.total_bytes(), 0, 0};
  wire.release = ReleaseWire{release.id, release.editionId, release.version};
  wire.manifest = release.manifest;
  for (const auto& object : release.objects) {
    wire.objects.push_back(
        ObjectWire{object.storageObjectId, object.sha256, object.sizeBytes, "PENDING"});
  }
  return Fixture{ManifestPublicKey{signer.public_key()}, *json::write(wire)};
}

void BM_ResolveAndVerify(benchmark::State& state) {
  const Fixture fixture = make_fixture(static_cast<std::size_t>(state.range(0)));
  testing::QuietEnv quiet;
  for (auto _ : state) {
    auto wire = json::read<ResolveWire>(fixture.body);
    auto resolved = validate_resolution(fixture.key, std::move(*wire), "INITIAL", true, quiet);
    if (!resolved) state.SkipWithError("resolution refused");
    benchmark::DoNotOptimize(resolved);
  }
  state.SetComplexityN(state.range(0));
  state.counters["body_bytes"] = static_cast<double>(fixture.body.size());
}

BENCHMARK(BM_ResolveAndVerify)
    ->Arg(10'000)
    ->Arg(30'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
