/*
 * Lists a session's objects in one process and has outside tools fetch them from another.
 * run_object_list_helper leads to object_list, which resolves the session through StoreApi and
 * lets write_lists put curl's configuration and the digest list on disk and two totals on standard
 * output. list_session_objects starts that helper, reads the totals back and returns the two
 * paths, which fetch_with_curl hands to curl and then to sha256sum. The list has to exist before
 * the fetch.
 */
#include "harness/object_fetch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "harness/bench_store.h"
#include "harness/measured_process.h"
#include "support/fake_store.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kAuthorizationBatch = 25;  // the most one request may name

// The store's API on loopback, as a client that needs no checks of its own.
class StoreApi {
 public:
  explicit StoreApi(const nlohmann::json& info) : client_("127.0.0.1", info.at("port").get<int>()) {
    client_.enable_server_certificate_verification(false);
    client_.set_keep_alive(true);
    client_.set_read_timeout(300, 0);
  }

  // POSTs `body` (none: no body at all) to the path under the API's base.
  nlohmann::json post(const std::string& path, const std::optional<ojson>& body) {
    const httplib::Headers headers{{"Authorization", "Bearer " + std::string(testing::FakeStore::kDefaultToken)}};
    const std::string target = std::string(testing::FakeStore::kApiBasePath) + "/" + path;
    auto result = body ? client_.Post(target.c_str(), headers, body->dump(), "application/json")
                       : client_.Post(target.c_str(), headers);
    // An empty result means that no HTTP answer came, so it is tested before the status is read
    // through it.
    if (!result || result->status != 200) {
      throw std::runtime_error("store API " + path + ": " +
                               (result ? std::to_string(result->status) : "no answer"));
    }
    return nlohmann::json::parse(result->body);
  }

 private:
  httplib::SSLClient client_;
};

// The session's objects and their grants, as one curl section each.
void write_lists(StoreApi& api, const nlohmann::json& resolution, const nlohmann::json& info, const fs::path& dir) {
  const std::string session = resolution.at("session").at("id");
  const auto& objects = resolution.at("objects");
  std::ofstream config(dir / "curl.cfg"), digests(dir / "digests.txt");
  std::uint64_t bytes = 0;
  std::size_t written = 0;
  // 60 objects give batches starting at 0, 25 and 50, the last one of 10. No objects give no
  // request and two empty files.
  for (std::size_t first = 0; first < objects.size(); first += kAuthorizationBatch) {
    ojson ids = ojson::array();
    for (std::size_t i = first; i < std::min(objects.size(), first + kAuthorizationBatch); ++i) {
      ids.push_back(objects[i].at("storageObjectId").get<std::string>());
    }
    ojson request = ojson::object();
    request["storageObjectIds"] = std::move(ids);
    const nlohmann::json granted = api.post("downloads/" + session + "/authorizations", request);
    for (const auto& transfer : granted.at("transfers")) {
      const std::string id = transfer.at("storageObjectId");
      const std::string output = (dir / "objects" / id).string();
      // `written` counts across batches, so the first object of a later batch is set apart too,
      // and no `next` stands before the first section or after the last.
      if (written++ > 0) config << "next\n";  // between two objects' sections
      config << "url = \"" << transfer.at("download").at("url").get<std::string>() << "\"\n"
             << "output = \"" << output << "\"\n";
      for (const auto& [name, value] : transfer.at("download").at("headers").items()) {
        config << "header = \"" << name << ": " << value.get<std::string>() << "\"\n";
      }
      // `next` resets curl's options for a transfer, so every section repeats the CA, the host
      // mappings and `fail`, without which an HTTP error's body would be saved as the object.
      config << "cacert = \"" << info.at("caCertificate").get<std::string>() << "\"\n";
      for (const auto& mapping : info.at("connectTo"))
        config << "connect-to = \"" << mapping.get<std::string>() << "\"\n";
      config << "fail\nsilent\nshow-error\n";
      digests << transfer.at("sha256").get<std::string>() << "  " << output << '\n';
      bytes += transfer.at("sizeBytes").get<std::uint64_t>();
    }
  }
  std::printf("%zu %llu\n", objects.size(), static_cast<unsigned long long>(bytes));
}

int object_list(const std::string& kind, const std::string& info_path, const fs::path& dir) {
  const nlohmann::json info = read_store_info(info_path);
  StoreApi api(info);
  // An update starts from this resolution as well: its request names the installed manifest's
  // digest, which is taken from this answer.
  nlohmann::json resolution = api.post("downloads/resolve", std::nullopt);
  if (kind == "update") {
    ojson request = ojson::object();
    request["installedReleaseId"] = info.at("releaseId").get<std::string>();
    request["installedManifestSha256"] = resolution.at("manifest").at("sha256").get<std::string>();
    nlohmann::json update = api.post("downloads/updates/resolve", request);
    if (update.value("status", "") != "AVAILABLE") throw std::runtime_error("the store has no update");
    resolution = std::move(update.at("download"));
  }
  // The configuration does not tell curl to create folders, so the output folder has to be there
  // before the fetch.
  fs::create_directories(dir / "objects");
  write_lists(api, resolution, info, dir);
  return 0;
}

}  // namespace

ObjectList list_session_objects(const std::string& kind, const BenchStore& store, const std::string& dir) {
  const std::string count = run_store_helper(store, {"--object-list", kind}, dir, "count.txt", "the object list");
  ObjectList list{(fs::path(dir) / "curl.cfg").string(), (fs::path(dir) / "digests.txt").string()};
  std::ifstream(count) >> list.objects >> list.bytes;
  return list;
}

FetchRun fetch_with_curl(const ObjectList& list) {
  const std::string log = (fs::path(list.config).parent_path() / "curl.log").string();
  const ProcessRun fetched = run_quietly(
      {"curl", "--no-progress-meter", "--parallel", "--parallel-max", "4", "--config", list.config}, log);
  const ProcessRun checked = run_quietly({"sha256sum", "--quiet", "--check", list.digests}, log);
  // The tools run one after the other, so their times add up while the peak is the larger of the
  // two, not their sum.
  return FetchRun{fetched.seconds + checked.seconds, fetched.seconds, std::max(fetched.peak_mib, checked.peak_mib),
                  fetched.ok() && checked.ok()};
}

bool run_object_list_helper(int argc, char** argv, int& exit_code) {
  // The five arguments are the program's name, the option, the kind, the store's info path and the
  // output folder; on anything else `exit_code` stays untouched.
  if (argc != 5 || std::string(argv[1]) != "--object-list") return false;
  exit_code = object_list(argv[2], argv[3], argv[4]);
  return true;
}

}  // namespace kestrune::bench
