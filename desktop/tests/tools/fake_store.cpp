// fake-store: runs the tests' fake store as a process of its own, for demos
// and benchmarks.
//
//   fake-store [--port N] [--ca-out FILE] [--key-out FILE] [--token TEXT]
//              [--files N] [--total-size BYTES] [--seed N] [--share-ratio R]
//              [DIRECTORY]
//
// Publishes one release, made from DIRECTORY's files when one is given, else
// generated from the options, prints one JSON line
//   {"port":P,"baseUrl":"...","caCertificate":"FILE","manifestPublicKey":"FILE",
//    "releaseId":"...","files":N,"totalBytes":B}
// on standard output and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_store.h"
#include "support/object_server.h"
#include "support/test_pki.h"

namespace {

struct Options {
  int port = 0;
  std::string ca_out = "fake-store-ca.pem";
  std::string key_out = "fake-store-manifest-key.pem";
  std::string token = std::string(kestrune::testing::FakeStore::kDefaultToken);
  std::size_t files = 16;
  std::uint64_t total_size = 1 << 20;
  std::uint64_t seed = 1;
  double share_ratio = 0.25;
  std::string directory;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "fake-store: %s\n"
               "usage: fake-store [--port N] [--ca-out FILE] [--key-out FILE] [--token TEXT]\n"
               "                  [--files N] [--total-size BYTES] [--seed N] [--share-ratio R] [DIRECTORY]\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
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
      } else if (arg == "--help" || arg == "-h") {
        usage("help");
      } else if (!arg.starts_with("--") && o.directory.empty()) {
        o.directory = arg;
      } else {
        usage(("unknown option " + arg).c_str());
      }
    } catch (const std::exception&) {
      usage(("bad value for " + arg).c_str());
    }
  }
  return o;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) usage(("cannot write " + path).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  const Options options = parse(argc, argv);

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::TestCertificateAuthority ca("Kestrune Fake Store CA");
  testing::ObjectServer objects(ca);
  testing::FakeStoreOptions store_options;
  store_options.port = options.port;
  store_options.object_host = &objects;
  testing::FakeStore store(ca, store_options);
  store.set_access_tokens({options.token});

  const auto files = options.directory.empty()
                         ? testing::generate_release_files(options.files, options.total_size, options.seed,
                                                           options.share_ratio)
                         : testing::release_files_from_directory(options.directory);
  const testing::Release& release = store.publish_files(files);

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
      .key("totalBytes").u64(release.total_bytes())
      .key("connectTo").begin_array();
  // The API host reaches the store; the object hosts reach the object server.
  for (const auto& mapping : store.transport_options().connect_to) {
    if (mapping.starts_with("api.")) line.string(mapping);
  }
  for (const auto& mapping : objects.connect_to()) line.string(mapping);
  line.end_array().end_object();
  if (!line.ok()) usage("a path is not UTF-8");
  std::cout << line.str() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  objects.release_stalls();
  return 0;
}
