// fake-store: runs the tests' fake store as a process of its own, for the
// end-to-end tests, the demo and benchmarks.
//
//   fake-store [--port N] [--ca-out FILE] [--key-out FILE] [--token TEXT]
//              [--files N] [--total-size BYTES] [--seed N] [--share-ratio R]
//              [--demo] [--update] [--update-dir DIR] [--hold-update]
//              [--upgrade] [--upgrade-dir DIR] [--purchase pending|complete|on-handoff]
//              [--stall PATH:BYTES] [--stall-in initial|update|upgrade]
//              [--complete-status CODE] [--complete-failures K]
//              [--checkout-url TEXT]
//              [--rate-limit BYTES_PER_SECOND] [--stats-out FILE]
//              [--state-file FILE] [DIRECTORY]
//
// Publishes the release a first download resolves to: DIRECTORY's files
// when one is given, the demo release with --demo, else files generated from
// --files, --total-size, --share-ratio and --seed. Beside it, optionally:
//   --update, --update-dir DIR  the next release of the same edition (1.1.0),
//                               derived from the first (changed, removed,
//                               added, renamed-in-case files) or DIR's files;
//                               update resolutions from the first release
//                               lead to it
//   --hold-update               it is published only when the line
//                               "publish-update" arrives on standard input
//   --upgrade, --upgrade-dir DIR  a release of another edition (2.0.0), the
//                               upgrade target, offered for purchase
//   --purchase STATE            pending (the default: upgrade resolutions
//                               answer PENDING until the line
//                               "complete-purchase" arrives), complete, or
//                               on-handoff (a checkout handoff completes it)
//   --checkout-url TEXT         what a checkout handoff answers (the store's
//                               own test address by default)
// Release, edition, object and session ids are derived from --seed, so the
// store started again with the same options issues the same ids (the signing
// key and the TLS certificates are new on every start). It prints one JSON
// line
//   {"port":P,"baseUrl":"...","caCertificate":"FILE","manifestPublicKey":"FILE",
//    "releaseId":"...","editionId":"...","files":N,"objects":N,"totalBytes":B,
//    "updateReleaseId":"...","upgradeReleaseId":"...","upgradeEditionId":"...",
//    "connectTo":[...]}
// (the update and upgrade members only for those releases) on standard
// output and serves until SIGTERM or SIGINT. Each line of standard input is
// answered with {"done":"<line>"} or {"refused":"<line>"}; besides the
// lines named below, "verify-active" makes the next verification answer say
// ACTIVE (its counters stay true), as a store that has not yet taken the
// session in, and "refuse-completion" answers the next installation
// completion 503, as a store that cannot be reached.
//
// Faults and pacing:
//   --stall PATH:BYTES     the first response for the object of the file PATH
//                          (in the release --stall-in names, the first by
//                          default) sends BYTES of its body, then holds the
//                          connection until the store stops or the line
//                          "release-stalls" arrives (the connection is then
//                          closed); once it holds it, the line
//                          {"stalled":"<storageObjectId>"} is printed
//   --complete-status CODE the first K installation completions (K from
//                          --complete-failures, default 1) are answered CODE
//   --rate-limit B         object bodies are sent at B bytes per second in all
// On stopping, --stats-out FILE receives the store's request log (with the
// place of each request's arrival and answer among the store's events), each
// published object's requests (with their Range headers) and each session's
// state as one JSON document, and --state-file FILE the sessions' progress,
// which the store reads back from that file when it starts (the store of a
// demo that is run again remembers what was verified and completed, as the
// real store would).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text.h"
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
  bool update = false;
  std::string update_dir;
  bool hold_update = false;
  bool upgrade = false;
  std::string upgrade_dir;
  std::string purchase = "pending";
  std::string stall_path;
  std::string stall_in = "initial";
  std::uint64_t stall_bytes = 0;
  int complete_status = 0;
  int complete_failures = 1;
  std::optional<std::string> checkout_url;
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
               "                  [--demo] [--update] [--update-dir DIR] [--hold-update]\n"
               "                  [--upgrade] [--upgrade-dir DIR] [--purchase pending|complete|on-handoff]\n"
               "                  [--stall PATH:BYTES] [--stall-in initial|update|upgrade]\n"
               "                  [--complete-status CODE] [--complete-failures K]\n"
               "                  [--checkout-url TEXT]\n"
               "                  [--rate-limit BYTES_PER_SECOND]\n"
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
      } else if (arg == "--update") {
        o.update = true;
      } else if (arg == "--update-dir") {
        o.update_dir = value();
      } else if (arg == "--hold-update") {
        o.hold_update = true;
      } else if (arg == "--upgrade") {
        o.upgrade = true;
      } else if (arg == "--upgrade-dir") {
        o.upgrade_dir = value();
      } else if (arg == "--purchase") {
        o.purchase = value();
        if (o.purchase != "pending" && o.purchase != "complete" && o.purchase != "on-handoff") {
          usage("--purchase wants pending, complete or on-handoff");
        }
      } else if (arg == "--stall-in") {
        o.stall_in = value();
        if (o.stall_in != "initial" && o.stall_in != "update" && o.stall_in != "upgrade") {
          usage("--stall-in wants initial, update or upgrade");
        }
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
      } else if (arg == "--checkout-url") {
        o.checkout_url = value();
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
  if (o.hold_update && !o.update && o.update_dir.empty()) usage("--hold-update wants an update release");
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

// The request log, each published object's transfers and each session's
// state.
std::string stats_document(const testing::FakeStore& store, const testing::ObjectServer& objects,
                           const std::vector<const testing::Release*>& releases) {
  json::Writer w;
  w.begin_object().key("requests").begin_array();
  for (const auto& r : store.requests()) {
    w.begin_object()
        .key("endpoint")
        .string(endpoint_name(r.endpoint))
        .key("method")
        .string(r.method)
        .key("path")
        .string(r.path)
        .key("body")
        .string(r.body)
        .key("arrived")
        .u64(r.arrived)
        .key("answered")
        .u64(r.answered)
        .end_object();
  }
  w.end_array().key("objects").begin_array();
  std::set<std::string> listed;  // releases share the objects of unchanged contents
  for (const testing::Release* release : releases) {
    for (const auto& object : release->objects) {
      if (!listed.insert(object.storageObjectId).second) continue;
      const testing::ObjectStats stats = objects.stats(object.storageObjectId);
      std::string first_path;
      for (const auto& f : release->files) {
        if (f.storageObjectId.text() == object.storageObjectId) {
          first_path = f.path;
          break;
        }
      }
      w.begin_object()
          .key("storageObjectId")
          .string(object.storageObjectId)
          .key("releaseId")
          .string(release->id)
          .key("path")
          .string(first_path)
          .key("sizeBytes")
          .u64(object.sizeBytes)
          .key("requests")
          .u64(static_cast<std::uint64_t>(stats.requests))
          .key("ranges")
          .begin_array();
      for (const auto& range : stats.ranges) w.string(range);
      w.end_array()
          .key("bytesSent")
          .u64(stats.bytesSent)
          .key("refused")
          .u64(static_cast<std::uint64_t>(stats.refused))
          .end_object();
    }
  }
  w.end_array().key("sessions").begin_array();
  for (const auto& session : store.sessions()) {
    w.begin_object()
        .key("id")
        .string(session.id)
        .key("kind")
        .string(session.kind)
        .key("releaseId")
        .string(session.releaseId)
        .key("verifiedObjects")
        .u64(session.verified.size())
        .key("verifiedBytes")
        .u64(session.verifiedBytes)
        .key("totalObjects")
        .u64(session.objects.size())
        .key("completed")
        .boolean(session.completed)
        .end_object();
  }
  w.end_array().end_object();
  return w.ok() ? w.take() : std::string("{}");
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The files of the update or upgrade release: DIR's, or derived from the
// first release's; none when neither option is given.
std::optional<Files> later_release_files(bool derived, const std::string& directory, const Files& base,
                                         std::uint64_t seed) {
  if (!directory.empty()) return testing::release_files_from_directory(directory);
  if (derived) return testing::derive_release_files(base, seed);
  return std::nullopt;
}

// What arrives on standard input: one command per line.
class Controls {
 public:
  Controls(testing::FakeStore& store, testing::ObjectServer& objects, std::optional<testing::Release> held_update)
      : store_(store), objects_(objects), held_update_(std::move(held_update)) {}

  // Published releases, for the statistics.
  const testing::Release* published_update() const { return published_update_; }

  void handle(const std::string& line) {
    bool done = false;
    if (line == "publish-update" && held_update_) {
      published_update_ = &store_.publish(std::move(*held_update_));
      held_update_.reset();
      done = true;
    } else if (line == "complete-purchase") {
      store_.mark_purchase_complete();
      done = true;
    } else if (line == "release-stalls") {
      objects_.release_stalls();
      done = true;
    } else if (line == "verify-active") {
      // The next verification is answered ACTIVE, as by a store that has
      // not yet taken the session in; its counters stay the true ones.
      store_.tamper(
          testing::Endpoint::Verify, [](nlohmann::ordered_json& answer) { answer["status"] = "ACTIVE"; }, 1);
      done = true;
    } else if (line == "refuse-completion") {
      store_.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(503));
      done = true;
    }
    json::Writer w;
    w.begin_object().key(done ? "done" : "refused").string(text::utf8_lossy(line)).end_object();
    print_line(w.take());
  }

 private:
  testing::FakeStore& store_;
  testing::ObjectServer& objects_;
  std::optional<testing::Release> held_update_;
  const testing::Release* published_update_ = nullptr;
};

// Serves until SIGTERM or SIGINT, handing every line of standard input to
// `controls`.
void serve(const sigset_t& stop_signals, Controls& controls) {
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) usage("signalfd failed");
  pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  nfds_t watched = 2;
  std::string pending;
  for (;;) {
    if (poll(fds, watched, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (watched == 2 && fds[1].revents != 0) {
      char buffer[512];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        watched = 1;  // standard input closed: only the signals are left
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) controls.handle(line);
      }
    }
  }
  close(signals);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  // Block the stop signals before any thread starts; serve() waits for them.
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

  Files files = options.demo                 ? testing::generate_demo_release_files(options.seed)
                : !options.directory.empty() ? testing::release_files_from_directory(options.directory)
                                             : testing::generate_release_files(options.files, options.total_size,
                                                                               options.seed, options.share_ratio);
  auto update_files = later_release_files(options.update, options.update_dir, files, options.seed + 1);
  auto upgrade_files = later_release_files(options.upgrade, options.upgrade_dir, files, options.seed + 2);
  const testing::Release& release = store.publish_files(std::move(files));
  files = {};

  // The update is built now, so its ids are the same whether it is held or
  // not, and published now or on request.
  std::optional<testing::Release> update;
  if (update_files) {
    update = store.builder().build(std::move(*update_files),
                                   {.id = "", .editionId = release.editionId, .version = "1.1.0"});
  }
  const testing::Release* upgrade = nullptr;
  if (upgrade_files) {
    upgrade = &store.publish_files(std::move(*upgrade_files), {.id = "", .editionId = "", .version = "2.0.0"});
    store.set_upgrade_target(upgrade->id);
  }
  if (options.purchase == "complete") store.mark_purchase_complete();
  store.set_purchase_on_handoff(options.purchase == "on-handoff");

  std::string stalled_id;  // the object of the --stall file
  if (!options.stall_path.empty()) {
    const testing::Release* in = options.stall_in == "initial"   ? &release
                                 : options.stall_in == "upgrade" ? upgrade
                                                                 : (update ? &*update : nullptr);
    if (in == nullptr) usage("--stall-in: the store has no " + options.stall_in + " release");
    for (const auto& f : in->files) {
      if (f.path == options.stall_path) stalled_id = f.storageObjectId.str();
    }
    if (stalled_id.empty()) usage("--stall: the release has no file " + options.stall_path);
    objects.add_fault(stalled_id, testing::ObjectFault{testing::FaultKind::Stall, 1, 0, options.stall_bytes});
  }
  const std::string update_id = update ? update->id : std::string();
  std::optional<testing::Release> held_update;
  const testing::Release* published_update = nullptr;
  if (update && options.hold_update) {
    held_update = std::move(update);
  } else if (update) {
    published_update = &store.publish(std::move(*update));
  }
  Controls controls(store, objects, std::move(held_update));

  if (!options.state_file.empty()) {
    std::ifstream in(options.state_file, std::ios::binary);
    if (in) {
      std::ostringstream saved;
      saved << in.rdbuf();
      store.restore_sessions(saved.str());
    }
  }

  if (options.checkout_url) store.set_checkout_url(*options.checkout_url);
  if (options.complete_status != 0 && options.complete_failures > 0) {
    store.script(testing::Endpoint::Complete, testing::ScriptedAnswer::with(options.complete_status),
                 options.complete_failures);
  }

  write_file(options.ca_out, store.ca_certificate_pem());
  write_file(options.key_out, store.manifest_public_key_pem());

  json::Writer line;
  line.begin_object()
      .key("port")
      .u64(static_cast<std::uint64_t>(store.port()))
      .key("baseUrl")
      .string(store.base_url())
      .key("caCertificate")
      .string(options.ca_out)
      .key("manifestPublicKey")
      .string(options.key_out)
      .key("releaseId")
      .string(release.id)
      .key("editionId")
      .string(release.editionId)
      .key("files")
      .u64(release.files.size())
      .key("objects")
      .u64(release.objects.size())
      .key("totalBytes")
      .u64(release.total_bytes());
  if (!update_id.empty()) line.key("updateReleaseId").string(update_id);
  if (upgrade != nullptr) {
    line.key("upgradeReleaseId").string(upgrade->id).key("upgradeEditionId").string(upgrade->editionId);
  }
  line.key("connectTo").begin_array();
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

  serve(stop_signals, controls);
  objects.release_stalls();
  if (stall_watch.joinable()) stall_watch.join();
  if (!options.stats_out.empty()) {
    std::vector<const testing::Release*> releases{&release};
    if (published_update != nullptr) releases.push_back(published_update);
    if (controls.published_update() != nullptr) releases.push_back(controls.published_update());
    if (upgrade != nullptr) releases.push_back(upgrade);
    write_file(options.stats_out, stats_document(store, objects, releases));
  }
  if (!options.state_file.empty()) write_file(options.state_file, store.save_sessions());
  return 0;
}
