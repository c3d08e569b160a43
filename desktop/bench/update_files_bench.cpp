// The file work of an update on this machine, beside the bounds it is held
// to, all measured in the same run:
//   - the content check of a whole installation (verify_installation_content)
//     against min(reading the same files, SHA-256 on up to 4 cores); the
//     goal is at least 70% of that bound;
//   - the staging of a prepared tree by hard links (a volume with links)
//     against copies (a volume without).
// The files are read from the page cache (they were just written): the
// bound and the check read alike, so the ratio is what counts.
//
//   update_files_bench [--size=MIB] [--files=N] [--dir=PATH]
//
// Defaults: 1024 MiB in 256 files, under the temporary directory.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "file_bench_options.h"
#include "platform/env.h"
#include "support/installation_fixture.h"
#include "support/typed_values.h"
#include "support/update_fixture.h"
#include "update/content_checks.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/staging.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using Options = bench::FileBenchOptions;

Options parse(int argc, char** argv) { return bench::parse_file_bench_options(argc, argv, 256); }

// Reads every file once through plain reads, as fast as the system gives.
double read_seconds(const std::vector<std::string>& paths) {
  std::vector<char> buffer(1 << 20);
  const auto start = Clock::now();
  for (const auto& path : paths) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    while (std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
    }
    std::fclose(f);
  }
  return seconds_since(start);
}

// SHA-256 of `bytes` in memory on `threads` threads at once.
double sha_bytes_per_second(std::size_t threads, std::uint64_t bytes_each) {
  std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Sha256 hash;
      for (std::uint64_t done = 0; done < bytes_each; done += block.size()) hash.update(block);
      (void)hash.finish();
    });
  }
  for (auto& w : workers) w.join();
  return static_cast<double>(bytes_each * threads) / seconds_since(start);
}

int run(const Options& o) {
  platform::Env& env = platform::system_env();
  const fs::path base = fs::path(o.dir) / ("kestrune-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(base);
  const std::uint64_t total = o.mib << 20;
  const std::uint64_t each = total / o.files;

  // The installation: distinct files of `each` bytes.
  testing::FileList files;
  for (std::size_t i = 0; i < o.files; ++i) {
    std::string bytes = testing::object_bytes(each, static_cast<std::uint32_t>(i + 1));
    files.emplace_back("data/pack" + std::to_string(i) + ".bin", std::move(bytes));
  }
  const std::string root = (base / "install").string();
  testing::write_tree(root, files);
  const auto manifest = testing::installed_manifest(files);
  std::vector<std::string> paths;
  for (const auto& f : manifest.files) paths.push_back(root + "/" + f.path);

  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t hashers = std::min<std::size_t>(4, cores);
  const double read_rate = static_cast<double>(total) / read_seconds(paths);
  const double sha_rate = sha_bytes_per_second(hashers, std::min<std::uint64_t>(total / hashers, 512ull << 20));
  const auto start = Clock::now();
  const auto verified = update::verify_installation_content(installation::InstallationRoot(root), manifest, env);
  const double check_rate = static_cast<double>(total) / seconds_since(start);
  const double bound = std::min(read_rate, sha_rate);
  std::printf("content check of %llu MiB in %zu files (%zu cores, %zu hashing):\n",
              static_cast<unsigned long long>(o.mib), o.files, cores, hashers);
  std::printf("  read %.0f MiB/s, SHA-256 on %zu threads %.0f MiB/s, bound %.0f MiB/s\n", read_rate / (1 << 20),
              hashers, sha_rate / (1 << 20), bound / (1 << 20));
  std::printf("  check %.0f MiB/s = %.0f%% of the bound (goal 70%%)%s\n", check_rate / (1 << 20),
              100.0 * check_rate / bound, verified ? "" : " -- CHECK FAILED");

  // Staging: every file of the installation becomes a downloaded object of
  // an update that renames every path.
  for (const auto& volume : {platform::VolumeInfo{"NTFS", 0, platform::VolumeSupport::HardLinks},
                             platform::VolumeInfo{"EXFAT", 0, platform::VolumeSupport::Copies}}) {
    const std::string stage_root = (base / ("stage-" + volume.filesystem)).string();
    fs::create_directories(stage_root);
    update::UpdateDiff diff;
    for (const auto& f : testing::manifest_files(files)) {
      FileRecord moved = f;
      moved.path = "new/" + f.path;
      diff.newEntries.push_back(moved);
      diff.neededObjects.push_back(ObjectRef{f.storageObjectId, f.sha256, f.sizeBytes});
    }
    const auto plan = *update::plan_at_root(
        update::PlanRequest{stage_root, testing::session_id(testing::uuid_from("s")),
                            testing::release_id(testing::uuid_from("a")),
                            testing::release_id(testing::uuid_from("b")), Sha256::digest("m")},
        diff, env);
    (void)update::write_update_plan(plan, env);
    for (std::size_t i = 0; i < plan.planObjects.size(); ++i) {
      for (const auto& f : manifest.files) {
        if (f.storageObjectId == plan.planObjects[i].storageObjectId)
          fs::copy_file(root + "/" + f.path, plan.planObjects[i].objectPath);
      }
    }
    const auto staged_start = Clock::now();
    const auto staged = update::mark_payload_ready(plan, diff, {}, volume, env);
    const double staged_seconds = seconds_since(staged_start);
    std::printf("staging %zu files by %s: %.3f s (%.0f MiB/s)%s\n", o.files,
                volume.support == platform::VolumeSupport::HardLinks ? "hard links" : "copies", staged_seconds,
                static_cast<double>(total) / staged_seconds / (1 << 20), staged ? "" : " -- STAGING FAILED");
  }
  fs::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) { return kestrune::run(kestrune::parse(argc, argv)); }
