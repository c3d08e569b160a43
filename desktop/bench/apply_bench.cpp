// Apply and rollback of an update that changes every file of an
// installation, beside the bounds they are held to, all measured in the same
// run on the same volume:
//   - apply moves each live file aside and each prepared file into place
//     (two renames per file) after reading every prepared file once to check
//     it; its rate is given in renames per second against the rename bound
//     (plain no-replace renames of as many files between two folders) and in
//     bytes per second of checked content;
//   - rollback deletes each placed file and copies its backup back (a copy
//     flushed to disk and renamed into place); its rate is given in bytes per
//     second against the copy bound (the same copies, flushed, without the
//     rest of the rollback's work) and in renames per second.
// Apply reads every prepared file once, so SHA-256 on the threads the check
// uses is shown as well. The files are read from the page cache (they were
// just written), for the bounds as for the operations; the disk is flushed
// before each timed part.
//
//   apply_bench [--size=MIB] [--files=N] [--dir=PATH]
//
// Defaults: 1024 MiB in 10,000 files, under the temporary directory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/threads.h"
#include "file_bench_options.h"
#include "installation/installed_manifest.h"
#include "platform/env.h"
#include "support/installation_fixture.h"
#include "support/prepared_session.h"
#include "support/typed_values.h"
#include "support/update_fixture.h"
#include "update/apply.h"
#include "update/ordered_checks.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using Options = bench::FileBenchOptions;

Options parse(int argc, char** argv) { return bench::parse_file_bench_options(argc, argv, 10'000); }

// Content made from a seed, cheaply: the files are large and many.
std::string content(std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

std::string path_of(std::size_t i) {
  return "data/" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".bin";
}

// An installation of `files` files and its prepared update, which changes
// every file: written file by file, so that no more than one file's bytes
// are held at once.
testing::PreparedSession prepare(const std::string& root, const Options& o, platform::Env& env) {
  const std::uint64_t each = (o.mib << 20) / o.files;
  testing::PreparedSession s;
  s.root = root;
  s.installed = testing::installed_manifest({}, "v1");
  installation::InstalledManifest target = testing::installed_manifest({}, "v2");
  std::vector<std::string> target_objects;
  for (std::size_t i = 0; i < o.files; ++i) {
    const std::string before = content(each, 2 * i + 1);
    testing::write_file(root + "/" + path_of(i), before);
    const auto old_file = testing::manifest_file(path_of(i), before);
    s.installed.files.push_back({old_file.path, old_file.storageObjectId, old_file.sha256, old_file.sizeBytes});
    const auto new_file = testing::manifest_file(path_of(i), content(each, 2 * i + 2));
    s.target_files.push_back(new_file);
  }
  fs::create_directories(fs::path(root) / ".kestrune");
  testing::write_file(installation::InstallationRoot(root).installed_manifest(),
                      *installation::serialize_installed_manifest(s.installed));
  s.identity = {target.releaseId, target.editionId, target.version, target.manifestSha256};
  s.diff = *update::compute_update_diff(s.installed, s.target_files);
  s.plan = *update::plan_at_root({root, testing::session_id(testing::uuid_from("bench session")),
                                  s.installed.releaseId, target.releaseId, target.manifestSha256},
                                 s.diff, env);
  if (!update::write_update_plan(s.plan, env)) throw std::runtime_error("journal");
  for (std::size_t i = 0; i < o.files; ++i) {
    const auto& f = s.target_files[i];
    testing::write_file(s.plan.stagingDir + "/objects/" + f.storageObjectId.str(), content(each, 2 * i + 2));
  }
  const platform::VolumeInfo ntfs{"NTFS", 0, platform::VolumeSupport::HardLinks};
  if (!update::mark_payload_ready(s.plan, s.diff, {}, ntfs, env)) throw std::runtime_error("prepared tree");
  return s;
}

// Renames of `count` small files from one folder into another, one
// no-replace rename each: the most a move-based apply could do.
double rename_bound(const fs::path& base, std::size_t count, platform::Env& env) {
  const fs::path from = base / "rename-from", to = base / "rename-to";
  fs::create_directories(from);
  fs::create_directories(to);
  for (std::size_t i = 0; i < count; ++i) testing::write_file((from / std::to_string(i)).string(), "x");
  platform::FileSystem& files = env.files();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    (void)files.rename_no_replace((from / std::to_string(i)).string(), (to / std::to_string(i)).string());
  }
  const double rate = static_cast<double>(count) / seconds_since(start);
  fs::remove_all(from);
  fs::remove_all(to);
  return rate;
}

// Copies of the files at `sources`, each flushed to disk: the most a
// copy-based rollback could do.
double copy_bound(const fs::path& base, const std::vector<std::string>& sources, std::uint64_t bytes,
                  platform::Env& env) {
  const fs::path to = base / "copies";
  fs::create_directories(to);
  platform::FileSystem& files = env.files();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto from = files.open_readable(sources[i], false);
    auto target = files.open_writable((to / std::to_string(i)).string(), platform::WriteMode::CreateNew);
    if (!from || !target || !(*from)->copy_to(**target) || !(*target)->sync() || !(*target)->close()) {
      throw std::runtime_error("copy");
    }
  }
  const double rate = static_cast<double>(bytes) / seconds_since(start);
  fs::remove_all(to);
  return rate;
}

// SHA-256 of `bytes` in all on `threads` threads, in memory.
double sha_bound(std::size_t threads, std::uint64_t bytes) {
  const std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Sha256 hash;
      for (std::uint64_t done = 0; done < bytes / threads; done += block.size()) hash.update(block);
      (void)hash.finish();
    });
  }
  for (auto& w : workers) w.join();
  return static_cast<double>(bytes) / seconds_since(start);
}

int run(const Options& o) {
  platform::Env& env = platform::system_env();
  const fs::path base = fs::path(o.dir) / ("kestrune-apply-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const std::uint64_t total = (o.mib << 20) / o.files * o.files;
  std::printf("apply and rollback of an update changing %zu files, %llu MiB:\n", o.files,
              static_cast<unsigned long long>(total >> 20));

  const std::string root = (base / "install").string();
  std::printf("  preparing...\n");
  std::fflush(stdout);
  const auto s = prepare(root, o, env);

  ::sync();
  const double renames = rename_bound(base, 2 * o.files, env);
  std::vector<std::string> prepared;
  for (const auto& f : s.target_files) prepared.push_back(s.plan.stagingDir + "/prepared/" + f.path);
  ::sync();
  const double copies = copy_bound(base, prepared, total, env);
  const std::size_t threads = work_threads();
  const double hashes = sha_bound(threads, total);
  std::printf("  bounds: %.0f renames/s; copies flushed %.0f MiB/s; SHA-256 on %zu threads %.0f MiB/s\n", renames,
              copies / (1 << 20), threads, hashes / (1 << 20));
  ::sync();

  // Apply: two renames per file, every prepared file read once.
  auto start = Clock::now();
  const auto applied = update::apply_update(s.plan, s.target_files, s.identity, env);
  double seconds = seconds_since(start);
  const double apply_renames = static_cast<double>(2 * o.files) / seconds;
  std::printf("  apply %.2f s: %.0f renames/s = %.0f%% of the rename bound, %.0f MiB/s checked%s\n", seconds,
              apply_renames, 100.0 * apply_renames / renames, static_cast<double>(total) / seconds / (1 << 20),
              applied ? "" : " -- APPLY FAILED");

  // Rollback: every placed file deleted and its backup copied back.
  ::sync();
  start = Clock::now();
  const auto rolled = update::rollback_update(s.plan, s.installed, s.target_files, s.identity, env);
  seconds = seconds_since(start);
  const double rollback_bytes = static_cast<double>(total) / seconds;
  std::printf("  rollback %.2f s: %.0f MiB/s = %.0f%% of the copy bound, %.0f renames/s%s\n", seconds,
              rollback_bytes / (1 << 20), 100.0 * rollback_bytes / copies, static_cast<double>(o.files) / seconds,
              rolled ? "" : " -- ROLLBACK FAILED");
  fs::remove_all(base);
  return applied && rolled ? 0 : 1;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) { return kestrune::run(kestrune::parse(argc, argv)); }
