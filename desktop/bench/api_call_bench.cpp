// The client's own share of a store call: `authorize_objects` and
// `verify_objects` of the store API client (a group of four objects each, as
// a download sends them), called in this process against a loopback HTTPS
// server that answers at once with a canned body, beside curl making the
// same POSTs with the same bodies and headers, one after the other in one
// process (so reusing its connection, as the client reuses its own).
//
// Each round makes N calls of each, the client's and then curl's. Prints,
// per call, min / median / max over the rounds of: the median of the
// client's calls (after a few that open the connection), curl's median by
// its own measure of each transfer (time_total) and curl's whole process
// divided by its calls (start-up and handshake included), and the ratio of
// the client's to curl's median.
//
//   api_call_bench [--calls=N] [--rounds=N]
//
// Defaults: 2,000 calls of each, 3 rounds. A quick run: --calls=200 --rounds=1.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "download_api/api_clients.h"
#include "file_bench_options.h"
#include "harness/bench_programs.h"
#include "harness/measured_process.h"
#include "harness/spread.h"
#include "platform/env.h"
#include "support/release_builder.h"
#include "support/test_pki.h"
#include "support/typed_values.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace bench;
using ojson = nlohmann::ordered_json;

constexpr const char* kToken = "bench-access-token";
constexpr std::size_t kGroup = 4;
constexpr std::size_t kWarmUp = 20;

struct Canned {
  std::string session = *uuid::new_v4();
  std::vector<std::string> ids;
  std::vector<ObjectRef> objects;
  std::string authorize_answer;
  std::string verify_answer;

  Canned() {
    ojson transfers = ojson::array();
    for (std::size_t i = 0; i < kGroup; ++i) {
      const std::string id = *uuid::new_v4();
      const std::string sha(64, static_cast<char>('a' + i));
      ids.push_back(id);
      objects.push_back(ObjectRef{testing::object_id(id), testing::digest(sha), 107'000});
      ojson download = ojson::object();
      download["url"] = "https://objects-1.kestrune.test/objects/" + id + "?expires=1900000000&signature=" + sha;
      download["headers"] = ojson{{"X-Amz-Kestrune-Grant", sha}};
      ojson t = ojson::object();
      t["storageObjectId"] = id;
      t["sha256"] = sha;
      t["sizeBytes"] = 107'000;
      t["authorizationCount"] = 1;
      t["renewalCount"] = 0;
      t["expiresInSeconds"] = 600;
      t["download"] = std::move(download);
      transfers.push_back(std::move(t));
    }
    authorize_answer = ojson{{"transfers", std::move(transfers)}}.dump();
    ojson progress = ojson::object();
    progress["sessionId"] = session;
    progress["status"] = "ACTIVE";
    progress["verifiedObjects"] = kGroup;
    progress["verifiedBytes"] = kGroup * 107'000;
    progress["totalObjects"] = 7'500;
    progress["totalBytes"] = 802'500'000;
    verify_answer = progress.dump();
  }

  // The request bodies, as the client writes them.
  std::string authorize_body() const { return ojson{{"storageObjectIds", ids}}.dump(); }
  std::string verify_body() const {
    ojson refs = ojson::array();
    for (const auto& o : objects) {
      ojson r = ojson::object();
      r["storageObjectId"] = o.storageObjectId.str();
      r["sha256"] = o.sha256.hex();
      r["sizeBytes"] = o.sizeBytes;
      refs.push_back(std::move(r));
    }
    return ojson{{"objects", std::move(refs)}}.dump();
  }
};

// The store's API on loopback, answering every POST with its canned body.
class CannedServer {
 public:
  CannedServer(const testing::TestCertificateAuthority& ca, const Canned& canned) {
    const auto creds = ca.issue_server(testing::default_test_host_names());
    server_ = std::make_unique<httplib::SSLServer>(creds.certificate.get(), creds.key.get());
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1'000'000);
    server_->Post(".*/authorizations", [&canned](const httplib::Request&, httplib::Response& res) {
      res.set_content(canned.authorize_answer, "application/json");
    });
    server_->Post(".*/verifications", [&canned](const httplib::Request&, httplib::Response& res) {
      res.set_content(canned.verify_answer, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CannedServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

double median_us(const std::vector<double>& seconds) { return spread_of(seconds).median * 1e6; }

// Times `calls` calls of `call` after the warm-up ones; throws when one fails.
template <typename Call>
std::vector<double> time_calls(std::size_t calls, const char* name, Call call) {
  std::vector<double> seconds;
  for (std::size_t i = 0; i < kWarmUp + calls; ++i) {
    const auto start = Clock::now();
    const bool ok = call();
    if (i >= kWarmUp) seconds.push_back(seconds_since(start));
    if (!ok) throw std::runtime_error(std::string(name) + " failed");
  }
  return seconds;
}

// One call's figures, one of each per round, in microseconds.
struct CallFigures {
  std::vector<double> client;        // the median of the client's calls
  std::vector<double> curl;          // the median of curl's own time per transfer (time_total)
  std::vector<double> curl_process;  // curl's whole process divided by its calls
};

// curl making `calls` POSTs of `body` to `path` in one process.
void curl_calls(const fs::path& dir, const std::string& path, const std::string& body, std::size_t calls,
                const std::string& ca_file, int port, CallFigures& figures) {
  const fs::path config = dir / "curl.cfg";
  {
    std::string quoted;
    for (char c : body) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::ofstream cfg(config);
    for (std::size_t i = 0; i < calls; ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "url = \"https://api.kestrune.test/api/v1/" << path << "\"\n"
          << "data-binary = \"" << quoted << "\"\n"
          << "header = \"Authorization: Bearer " << kToken << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "cacert = \"" << ca_file << "\"\n"
          << "connect-to = \"api.kestrune.test:443:127.0.0.1:" << port << "\"\n"
          << "output = \"/dev/null\"\nfail\nsilent\nshow-error\nwrite-out = \"%{time_total}\\n\"\n";
    }
  }
  std::vector<double> seconds;
  ProcessSpec spec{{"curl", "--config", config.string()}, std::nullopt, "", (dir / "curl.log").string(), ""};
  const ProcessRun run = run_process(
      spec, [&](double, std::string_view line, bool) { seconds.push_back(std::stod(std::string(line))); });
  if (!run.ok() || seconds.size() != calls)
    throw std::runtime_error("curl failed: see " + (dir / "curl.log").string());
  figures.curl.push_back(median_us(seconds));
  figures.curl_process.push_back(run.seconds / static_cast<double>(calls) * 1e6);
}

void print_call(const char* call, const CallFigures& f) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < f.client.size(); ++i) ratio.push_back(f.client[i] / f.curl[i]);
  std::printf(
      "  %-18s client %s us; curl %s us (its own time per transfer), %s us (its process per call);\n"
      "  %-18s client / curl %s\n",
      call, spread_text(spread_of(f.client)).c_str(), spread_text(spread_of(f.curl)).c_str(),
      spread_text(spread_of(f.curl_process)).c_str(), "", spread_text(spread_of(ratio)).c_str());
}

int run(std::size_t calls, std::size_t rounds) {
  const fs::path dir = fs::temp_directory_path() / ("kestrune-api-call-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const testing::TestCertificateAuthority ca;
  const Canned canned;
  const CannedServer server(ca, canned);
  const std::string ca_file = (dir / "ca.pem").string();
  std::ofstream(ca_file) << ca.certificate_pem();

  const testing::ManifestSigner signer;
  net::TransportOptions transport;
  transport.extra_roots_pem = ca.certificate_pem();
  transport.connect_to = {"api.kestrune.test:443:127.0.0.1:" + std::to_string(server.port())};
  auto clients = download_api::build_api_clients("https://api.kestrune.test/api/v1", signer.public_key_pem(),
                                                 transport, platform::system_env());
  if (!clients) throw std::runtime_error("the API client: " + clients.error());
  const download_api::DownloadApiClient& api = *clients->download;

  const std::string load_before = machine_text();
  CallFigures authorize, verify;
  for (std::size_t round = 0; round < rounds; ++round) {
    authorize.client.push_back(median_us(time_calls(calls, "authorize_objects", [&] {
      return api.authorize_objects(kToken, canned.session, canned.ids).has_value();
    })));
    curl_calls(dir, "downloads/" + canned.session + "/authorizations", canned.authorize_body(), calls, ca_file,
               server.port(), authorize);
    verify.client.push_back(median_us(time_calls(calls, "verify_objects", [&] {
      return api.verify_objects(kToken, canned.session, canned.objects).has_value();
    })));
    curl_calls(dir, "downloads/" + canned.session + "/verifications", canned.verify_body(), calls, ca_file,
               server.port(), verify);
  }

  std::printf(
      "api_call_bench: %zu calls of each per round, a group of %zu objects, loopback TLS, a server answering "
      "at once; %s at the start, %s at the end\n",
      calls, kGroup, load_before.c_str(), load_average().c_str());
  std::printf("microseconds per call (medians of each round), min / median / max of %zu rounds:\n", rounds);
  print_call("authorize_objects", authorize);
  print_call("verify_objects", verify);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  const std::size_t rounds = kestrune::bench::parse_file_bench_options(argc, argv, 0).rounds;
  std::size_t calls = 2'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--calls=")) calls = std::max<std::size_t>(1, std::stoul(arg.substr(8)));
  }
  return kestrune::bench::report_failures("api_call_bench", [&] { return kestrune::run(calls, rounds); });
}
