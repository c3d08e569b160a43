// Download engine throughput against the object server over loopback TLS,
// beside a reference measured in the same run: curl fetching the same URLs
// four at a time, followed by sha256sum of the files.
//
// Outputs stay until the end: deleting thousands of files just before the
// other side creates its own would make that side pay for the file system's
// clean-up. `--dir` chooses where they go (the temporary directory by
// default).
//
// Each side runs in a process of its own, so that its CPU time and peak
// memory are its own (the object server stays in this process). Prints,
// for each object set, throughput, CPU seconds per GB and peak memory of
// both, the machine's core count, and the goal: at least the reference's
// throughput, peak memory under 64 MiB. Below the engine's row, where a
// group's time went: the run's steps and the workers' transfers, flushes
// and renames, in milliseconds per group.
//
//   download_bench [--large=COUNT:MIB] [--medium=COUNT:KIB] [--small=COUNT]
//                  [--sets=large,medium,small] [--dir=PATH]
//
// Defaults: 4 objects of 64 MiB, 300 of 1 MiB, 3000 of 64 KiB (about 20 s).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "common/uuid.h"
#include "download_engine/download_run.h"
#include "download_engine/run_profile.h"
#include "download_engine/transfer_progress.h"
#include "support/fake_download_api.h"
#include "support/object_server.h"
#include "support/test_pki.h"
#include "support/typed_values.h"

extern char** environ;

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ObjectSet {
  std::string name;
  std::size_t count = 0;
  std::size_t size = 0;
};

struct Measure {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user + system
  double peak_mib = 0;
  bool ok = false;
};

std::string fill(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child; adds its CPU time and keeps the larger peak memory.
bool reap(pid_t pid, Measure& m) {
  if (pid < 0) return false;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  m.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peak_mib = std::max(m.peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ------------------------------------------------------------ engine side

class SigningHost final : public testing::ObjectHost {
 public:
  explicit SigningHost(testing::GrantSigner signer) : signer_(std::move(signer)) {}
  void put_object(const std::string&, std::string) override {}
  testing::IssuedGrant issue_grant(const std::string& id, std::uint64_t expiresIn) override {
    return signer_.sign(id, platform::system_clock().unix_seconds() + expiresIn);
  }

 private:
  testing::GrantSigner signer_;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child: one download run over the listed objects, as a transfer job
// would make it (fresh storage client, real disk, real pauses).
int engine_client(std::map<std::string, std::string> opt) {
  testing::GrantSigner signer(opt["secret"], "objects-1.kestrune.test", false);
  SigningHost host(signer);
  auto api = std::make_shared<testing::FakeDownloadApi>(host, platform::system_clock());
  auto provider = std::make_shared<testing::FakeSessionProvider>(*api);
  download_engine::DownloadTargets targets;
  std::ifstream list(opt["objects"]);
  std::string id, sha;
  std::uint64_t size = 0;
  while (list >> id >> sha >> size) {
    api->add_known_object(id, sha, size);
    targets[testing::object_id(id)] = opt["out"] + "/" + id;
  }
  download_engine::StorageClientOptions options;
  options.transport.extra_roots_pem = read_text(opt["ca"]);
  options.transport.connect_to = {"objects-1.kestrune.test:443:127.0.0.1:" + opt["port"]};
  auto storage = download_engine::build_storage_client({"objects-1.kestrune.test"}, platform::system_env(),
                                                       options);
  if (!storage) return 2;
  const auto resolution = api->resolution();
  auto counted = download_engine::start_transfer_progress(
      std::move(*storage), [](download_engine::TransferProgress) {}, resolution.totalBytes, resolution.totalObjects,
      0);
  download_engine::DownloadWorkerContext context{std::move(counted),
                                                 std::make_shared<download_api::StoreSession>(provider, api)};
  download_engine::RunProfile profile;
  context.profile = &profile;
  auto result = download_engine::run_download(context, resolution, targets);
  if (!result || result->status != download_api::DownloadStatus::Transferred) {
    const std::string why(result ? json::enum_text(result->status) : error_code(result.error()));
    std::fprintf(stdout, "failed %s\n", why.c_str());
    return 1;
  }
  std::printf("profile");
  for (const auto* counter : {&profile.groups, &profile.authorizeNanos, &profile.threadStartNanos,
                              &profile.workersNanos, &profile.flushNanos, &profile.renameNanos,
                              &profile.verifyNanos, &profile.transferNanos, &profile.placingWaitNanos}) {
    std::printf(" %llu", static_cast<unsigned long long>(counter->load()));
  }
  std::printf("\n");
  return 0;
}

// ----------------------------------------------------------- object server

// The object server runs in a process of its own, holding every object in
// memory; the processes being measured are started from the small parent,
// whose memory they would otherwise inherit in their peak.
int serve(std::map<std::string, std::string> opt, const std::vector<ObjectSet>& plan) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  const fs::path work = opt["work"];
  testing::TestCertificateAuthority ca;
  testing::ObjectServer server(ca);
  server.signer().set_signed_header(false);  // both sides fetch the same URLs
  std::ofstream(work / "ca.pem") << ca.certificate_pem();
  {
    std::ofstream list(work / "objects.txt");
    list << server.port() << ' ' << server.signer().secret() << '\n';
    std::uint64_t seed = 1;
    for (const auto& set : plan) {
      for (std::size_t i = 0; i < set.count; ++i) {
        std::string bytes = fill(set.size, seed++);
        const std::string id = *uuid::new_v4();
        list << set.name << ' ' << id << ' ' << Sha256::hex(bytes) << ' ' << bytes.size() << '\n';
        server.put_object(id, std::move(bytes));
      }
    }
  }
  std::ofstream(work / "ready") << "ready\n";
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// ----------------------------------------------------------------- parent

struct Prepared {
  std::vector<std::string> ids;
  std::vector<std::string> shas;
  std::vector<std::uint64_t> sizes;
  std::uint64_t bytes = 0;
};

struct Served {
  std::string port;
  std::string secret;
  std::map<std::string, Prepared> sets;
};

Served read_served(const fs::path& work) {
  Served out;
  std::ifstream list(work / "objects.txt");
  list >> out.port >> out.secret;
  std::string set, id, sha;
  std::uint64_t size = 0;
  while (list >> set >> id >> sha >> size) {
    Prepared& p = out.sets[set];
    p.ids.push_back(id);
    p.shas.push_back(sha);
    p.sizes.push_back(size);
    p.bytes += size;
  }
  return out;
}

Measure measure_engine(const std::string& self, const Served& served, const Prepared& p, const fs::path& work) {
  const fs::path out = work / ("engine-" + std::to_string(p.ids.size()));
  fs::create_directories(out);
  const std::string list_file = (work / "engine-objects.txt").string();
  {
    std::ofstream list(list_file);
    for (std::size_t i = 0; i < p.ids.size(); ++i)
      list << p.ids[i] << ' ' << p.shas[i] << ' ' << p.sizes[i] << '\n';
  }
  Measure m;
  const auto start = Clock::now();
  const pid_t pid = spawn({self, "--client", "--port=" + served.port, "--secret=" + served.secret,
                           "--ca=" + (work / "ca.pem").string(), "--objects=" + list_file, "--out=" + out.string()},
                          (work / "engine.out").string(), "/dev/null");
  m.ok = reap(pid, m);
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return m;
}

Measure measure_reference(const Served& served, const Prepared& p, const fs::path& work) {
  const fs::path out = work / ("curl-" + std::to_string(p.ids.size()));
  fs::create_directories(out);
  const std::string config = (work / "curl.cfg").string();
  {
    testing::GrantSigner signer(served.secret, "objects-1.kestrune.test", false);
    std::ofstream cfg(config);
    const std::uint64_t expires = platform::system_clock().unix_seconds() + 3600;
    for (const auto& id : p.ids) {
      cfg << "url = \"" << signer.sign(id, expires).url << "\"\n";
      cfg << "output = \"" << (out / id).string() << "\"\n";
    }
  }
  std::vector<std::string> sha_args = {"sha256sum", "--"};
  for (const auto& id : p.ids) sha_args.push_back((out / id).string());

  Measure m;
  const auto start = Clock::now();
  const pid_t curl = spawn({"curl", "--parallel", "--parallel-max", "4", "--cacert", (work / "ca.pem").string(),
                            "--connect-to", "objects-1.kestrune.test:443:127.0.0.1:" + served.port, "--fail",
                            "--silent", "--show-error", "--config", config},
                           "/dev/null", (work / "curl.err").string());
  m.ok = reap(curl, m);
  const pid_t sha = spawn(sha_args, (work / "sums.txt").string(), "/dev/null");
  m.ok = reap(sha, m) && m.ok;
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();

  // The reference must have fetched the right bytes for the comparison to hold.
  std::ifstream sums(work / "sums.txt");
  std::string sum, path;
  std::size_t matched = 0;
  for (std::size_t i = 0; sums >> sum >> path && i < p.ids.size(); ++i) matched += sum == p.shas[i];
  m.ok = m.ok && matched == p.ids.size();
  return m;
}

// The engine's own account of where a group's time went, as the child
// printed it: the run's steps, one after the other on its thread, divided
// by the number of groups (the workers' span holds the thread starts and
// the transfers; larger objects' files are flushed and renamed by their
// transfers within the workers' span, and directories are not flushed),
// the wait for batches of small objects to be in place, the flushes and
// renames of those batches, made behind the run's back, and the workers'
// transfers summed over the workers of a group, which run side by side.
void print_profile(const fs::path& work) {
  std::ifstream in(work / "engine.out");
  std::string word;
  std::vector<double> n;
  while (in >> word) {
    if (word != "profile") continue;
    double value = 0;
    while (n.size() < 9 && in >> value) n.push_back(value);
  }
  if (n.size() < 9 || n[0] == 0) return;
  const double per_group = 1e6 * n[0];  // nanoseconds to milliseconds per group
  std::printf(
      "  engine per group (%.0f groups), ms: authorize %.3f, workers %.3f (thread start %.3f), "
      "waiting for batches in place %.3f, verification report %.3f; behind the run: flushes %.3f, "
      "renames %.3f, directory sync none; transfers summed over workers %.3f\n",
      n[0], n[1] / per_group, n[3] / per_group, n[2] / per_group, n[8] / per_group, n[6] / per_group,
      n[4] / per_group, n[5] / per_group, n[7] / per_group);
}

void print_row(const char* who, const Measure& m, std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("  %-22s %9.1f MB/s %8.2f CPU s/GB %8.1f MiB peak %s\n", who,
              static_cast<double>(bytes) / 1e6 / m.wall, m.cpu / gb, m.peak_mib, m.ok ? "" : "(FAILED)");
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  std::map<std::string, std::string> opt;
  bool client = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--client") {
      client = true;
      continue;
    }
    const auto eq = a.find('=');
    if (a.starts_with("--") && eq != std::string::npos) opt[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  if (client) return engine_client(opt);

  auto pair_of = [&](const std::string& key, std::size_t count, std::size_t unit_size) {
    const auto it = opt.find(key);
    if (it == opt.end()) return std::pair{count, unit_size};
    const auto colon = it->second.find(':');
    return std::pair{static_cast<std::size_t>(std::stoull(it->second.substr(0, colon))),
                     colon == std::string::npos
                         ? unit_size
                         : static_cast<std::size_t>(std::stoull(it->second.substr(colon + 1)))};
  };
  const auto [large_count, large_mib] = pair_of("large", 4, 64);
  const auto [medium_count, medium_kib] = pair_of("medium", 300, 1024);
  const std::size_t small_count = pair_of("small", 3000, 0).first;
  const std::string sets = opt.count("sets") ? opt["sets"] : "large,medium,small";

  std::vector<ObjectSet> plan;
  if (sets.find("large") != std::string::npos) plan.push_back({"large", large_count, large_mib << 20});
  if (sets.find("medium") != std::string::npos) plan.push_back({"medium", medium_count, medium_kib << 10});
  if (sets.find("small") != std::string::npos) plan.push_back({"small", small_count, 64 << 10});

  if (opt.count("serve")) return serve(opt, plan);
  // A directory of its own inside the chosen one, removed at the end.
  const fs::path base = opt.count("dir") ? fs::path(opt["dir"]) : fs::temp_directory_path();
  const fs::path work = base / ("kestrune-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> server_args = {self, "--serve=1", "--work=" + work.string()};
  for (const char* key : {"large", "medium", "small", "sets"}) {
    if (opt.count(key)) server_args.push_back("--" + std::string(key) + "=" + opt[key]);
  }
  const pid_t server = spawn(server_args, "/dev/null", (work / "server.err").string());
  while (!fs::exists(work / "ready")) {
    int status = 0;
    if (server < 0 || waitpid(server, &status, WNOHANG) != 0) {
      std::fprintf(stderr, "download_bench: the object server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Served served = read_served(work);

  std::printf("download_bench: %u cores; goal: engine throughput >= reference, engine peak < 64 MiB\n",
              std::thread::hardware_concurrency());
  for (const auto& set : plan) {
    const Prepared& prepared = served.sets.at(set.name);
    const Measure reference = measure_reference(served, prepared, work);
    const Measure engine = measure_engine(self, served, prepared, work);
    std::printf("%s: %zu objects of %zu bytes (%.1f MB), %u cores\n", set.name.c_str(), set.count, set.size,
                static_cast<double>(prepared.bytes) / 1e6, std::thread::hardware_concurrency());
    print_row("curl+sha256sum", reference, prepared.bytes);
    print_row("engine", engine, prepared.bytes);
    print_profile(work);
    const bool fast = engine.wall <= reference.wall;
    const bool small = engine.peak_mib < 64.0;
    std::printf("  goal: throughput %s (%.2fx reference), peak memory %s\n", fast ? "met" : "NOT met",
                reference.wall / engine.wall, small ? "met" : "NOT met");
    std::fflush(stdout);
  }
  kill(server, SIGTERM);
  Measure ignored;
  reap(server, ignored);
  fs::remove_all(work);
  return 0;
}
