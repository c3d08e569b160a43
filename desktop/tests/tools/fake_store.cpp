// fake-store: runs the tests' fake store as a process of its own, for the
// end-to-end tests, the demo and benchmarks.
//
//   fake-store [--port N] [--ca-out FILE] [--key-out FILE] [--token TEXT]
//              [--files N] [--total-size BYTES] [--seed N] [--share-ratio R]
//              [--demo] [--stall PATH:BYTES] [--complete-status CODE]
//              [--complete-failures K] [--rate-limit BYTES_PER_SECOND]
//              [--stats-out FILE] [--state-file FILE] [DIRECTORY]
//
// Publishes one release: DIRECTORY's files when one is given, the demo
// release with --demo, else files generated from --files, --total-size,
// --share-ratio and --seed. Release, edition, object and session ids are
// derived from --seed, so the store started again with the same options
// issues the same ids (the signing key and the TLS certificates are new on
// every start). It prints one JSON line
//   {"port":P,"baseUrl":"...","caCertificate":"FILE","manifestPublicKey":"FILE",
//    "releaseId":"...","files":N,"objects":N,"totalBytes":B,"connectTo":[...]}
// on standard output and serves until SIGTERM or SIGINT.
//
// Faults and pacing:
//   --stall PATH:BYTES     the first response for the object of the file PATH
//                          sends BYTES of its body, then holds the connection
//                          until the store stops; once it holds it, the line
//                          {"stalled":"<storageObjectId>"} is printed
//   --complete-status CODE the first K installation completions (K from
//                          --complete-failures, default 1) are answered CODE
//   --rate-limit B         object bodies are sent at B bytes per second in all
// On stopping, --stats-out FILE receives the store's request log and each
// object's requests (with their Range headers) as one JSON document, and
// --state-file FILE the sessions' progress, which the store reads back from
// that file when it starts (the store of a demo that is run again remembers
// what was verified and completed, as the real store would).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/fake_store.h"
#include "support/object_server.h"
#include "support/test_pki.h"

namespace {

using namespace kestrune;

struct Options {
  int port = 0;
  std::string ca_out = "fake-store-ca.pem";
  std::string key_out = "fake-store-manifest-key.pem";
  std::string token = std::string(testing::FakeStore::kDefaultToken);
  std::size_t files = 16;
  std::uint64_t total_size = 1 << 20;
  std::uint64_t seed = 1;
  double share_ratio = 0.25;
  bool demo = false;
  std::string stall_path;
  std::uint64_t stall_bytes = 0;
  int complete_status = 0;
  int complete_failures = 1;
  std::uint64_t rate_limit = 0;
  std::string stats_out;
  std::string state_file;
  std::string directory;
};

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "fake-store: %s\n"
               "usage: fake-store [--port N] [--ca-out FILE] [--key-out FILE] [--token TEXT]\n"
               "                  [--files N] [--total-size BYTES] [--seed N] [--share-ratio R]\n"
               "                  [--demo] [--stall PATH:BYTES] [--complete-status CODE]\n"
               "                  [--complete-failures K] [--rate-limit BYTES_PER_SECOND]\n"
               "                  [--stats-out FILE] [--state-file FILE] [DIRECTORY]\n",
               message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        o.port = std::stoi(value());
      } else if (arg == "--ca-out") {
        o.ca_out = value();
      } else if (arg == "--key-out") {
        o.key_out = value();
      } else if (arg == "--token") {
        o.token = value();
      } else if (arg == "--files") {
        o.files = std::stoul(value());
      } else if (arg == "--total-size") {
        o.total_size = std::stoull(value());
      } else if (arg == "--seed") {
        o.seed = std::stoull(value());
      } else if (arg == "--share-ratio") {
        o.share_ratio = std::stod(value());
      } else if (arg == "--demo") {
        o.demo = true;
      } else if (arg == "--stall") {
        const std::string spec = value();
        const std::size_t colon = spec.rfind(':');
        if (colon == std::string::npos || colon == 0) usage("--stall wants PATH:BYTES");
        o.stall_path = spec.substr(0, colon);
        o.stall_bytes = std::stoull(spec.substr(colon + 1));
      } else if (arg == "--complete-status") {
        o.complete_status = std::stoi(value());
      } else if (arg == "--complete-failures") {
        o.complete_failures = std::stoi(value());
      } else if (arg == "--rate-limit") {
        o.rate_limit = std::stoull(value());
      } else if (arg == "--stats-out") {
        o.stats_out = value();
      } else if (arg == "--state-file") {
        o.state_file = value();
      } else if (arg == "--help" || arg == "-h") {
        usage("help");
      } else if (!arg.starts_with("--") && o.directory.empty()) {
        o.directory = arg;
      } else {
        usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      usage("bad value for " + arg);
    }
  }
  return o;
}

void write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) usage("cannot write " + path);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) usage("cannot write " + path);
}

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

const char* endpoint_name(testing::Endpoint endpoint) {
  using testing::Endpoint;
  switch (endpoint) {
    case Endpoint::Resolve: return "resolve";
    case Endpoint::ResolveUpdate: return "resolveUpdate";
    case Endpoint::ResolveUpgrade: return "resolveUpgrade";
    case Endpoint::Authorize: return "authorize";
    case Endpoint::Verify: return "verify";
    case Endpoint::Complete: return "complete";
    case Endpoint::Offers: return "offers";
    case Endpoint::Handoff: return "handoff";
    case Endpoint::Unknown: break;
  }
  return "unknown";
}

// The request log, each object's transfers and each session's state.
std::string stats_document(const testing::FakeStore& store, const testing::ObjectServer& objects,
                           const testing::Release& release) {
  json::Writer w;
  w.begin_object().key("requests").begin_array();
  for (const auto& r : store.requests()) {
    w.begin_object()
        .key("endpoint").string(endpoint_name(r.endpoint))
        .key("method").string(r.method)
        .key("path").string(r.path)
        .key("body").string(r.body)
        .end_object();
  }
  w.end_array().key("objects").begin_array();
  for (const auto& object : release.objects) {
    const testing::ObjectStats stats = objects.stats(object.storageObjectId);
    std::string first_path;
    for (const auto& f : release.files) {
      if (f.storageObjectId == object.storageObjectId) {
        first_path = f.path;
        break;
      }
    }
    w.begin_object()
        .key("storageObjectId").string(object.storageObjectId)
        .key("path").string(first_path)
        .key("sizeBytes").u64(object.sizeBytes)
        .key("requests").u64(static_cast<std::uint64_t>(stats.requests))
        .key("ranges").begin_array();
    for (const auto& range : stats.ranges) w.string(range);
    w.end_array()
        .key("bytesSent").u64(stats.bytesSent)
        .key("refused").u64(static_cast<std::uint64_t>(stats.refused))
        .end_object();
  }
  w.end_array().key("sessions").begin_array();
  for (const auto& session : store.sessions()) {
    w.begin_object()
        .key("id").string(session.id)
        .key("verifiedObjects").u64(session.verified.size())
        .key("verifiedBytes").u64(session.verifiedBytes)
        .key("totalObjects").u64(session.objects.size())
        .key("completed").boolean(session.completed)
        .end_object();
  }
  w.end_array().end_object();
  return w.ok() ? w.take() : std::string("{}");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::TestCertificateAuthority ca("Kestrune Fake Store CA");
  testing::ObjectServer objects(ca);
  objects.set_rate_limit(options.rate_limit);
  testing::FakeStoreOptions store_options;
  store_options.port = options.port;
  store_options.object_host = &objects;
  store_options.ids = testing::seeded_ids(options.seed);
  store_options.keep_object_bytes = false;
  testing::FakeStore store(ca, store_options);
  store.set_access_tokens({options.token});

  auto files = options.demo                  ? testing::generate_demo_release_files(options.seed)
               : !options.directory.empty() ? testing::release_files_from_directory(options.directory)
                                            : testing::generate_release_files(options.files, options.total_size,
                                                                              options.seed, options.share_ratio);
  const testing::Release& release = store.publish_files(std::move(files));
  files = {};

  if (!options.state_file.empty()) {
    std::ifstream in(options.state_file, std::ios::binary);
    if (in) {
      std::ostringstream saved;
      saved << in.rdbuf();
      store.restore_sessions(saved.str());
    }
  }

  std::string stalled_id;  // the object of the --stall file
  if (!options.stall_path.empty()) {
    for (const auto& f : release.files) {
      if (f.path == options.stall_path) stalled_id = f.storageObjectId;
    }
    if (stalled_id.empty()) usage("--stall: the release has no file " + options.stall_path);
    objects.add_fault(stalled_id, testing::ObjectFault{testing::FaultKind::Stall, 1, 0, options.stall_bytes});
  }
  if (options.complete_status != 0 && options.complete_failures > 0) {
    store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(options.complete_status),
                 options.complete_failures);
  }

  write_file(options.ca_out, store.ca_certificate_pem());
  write_file(options.key_out, store.manifest_public_key_pem());

  json::Writer line;
  line.begin_object()
      .key("port").u64(static_cast<std::uint64_t>(store.port()))
      .key("baseUrl").string(store.base_url())
      .key("caCertificate").string(options.ca_out)
      .key("manifestPublicKey").string(options.key_out)
      .key("releaseId").string(release.id)
      .key("files").u64(release.files.size())
      .key("objects").u64(release.objects.size())
      .key("totalBytes").u64(release.total_bytes())
      .key("connectTo").begin_array();
  // The API host reaches the store; the object hosts reach the object server.
  for (const auto& mapping : store.transport_options().connect_to) {
    if (mapping.starts_with("api.")) line.string(mapping);
  }
  for (const auto& mapping : objects.connect_to()) line.string(mapping);
  line.end_array().end_object();
  if (!line.ok()) usage("a path is not UTF-8");
  print_line(line.str());

  // Tells whoever drives the store that the stalled object is being held.
  std::thread stall_watch;
  if (!stalled_id.empty()) {
    stall_watch = std::thread([&] {
      if (objects.wait_for_stall()) print_line("{\"stalled\":\"" + stalled_id + "\"}");
    });
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  objects.release_stalls();
  if (stall_watch.joinable()) stall_watch.join();
  if (!options.stats_out.empty()) write_file(options.stats_out, stats_document(store, objects, release));
  if (!options.state_file.empty()) write_file(options.state_file, store.save_sessions());
  return 0;
}
