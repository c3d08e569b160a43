/*
 * Runs a whole download through libcurl, group by group. fetch_groups resolves the session with
 * StoreCalls, then for each group posts the authorisation, hands the granted transfers to
 * GroupFetch and posts the report; one StoreCalls and one GroupFetch serve all groups, so their
 * connections can be reused. A failed call or fetch throws and ends the loop. The helper ends by
 * printing four numbers, which fetch_in_store_order reads in the same order in the measuring
 * process.
 */
#include "harness/store_order_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/bench_store.h"
#include "harness/spread.h"
#include "net/easy_pool.h"
#include "net/transport.h"
#include "support/fake_store.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kGroup = 4;  // objects per group, as a download groups them

struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
// Closes files when an exception leaves GroupFetch::fetch; on the normal path fetch closes them
// itself to see fclose's result.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using net::Easy;
using net::Slist;

Slist header_list(const std::vector<std::string>& lines) {
  Slist list;
  for (const auto& line : lines) {
    if (!net::slist_append(list, line)) throw std::runtime_error("curl: out of memory");
  }
  return list;
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* text) {
  // libcurl passes bytes without a closing zero, and takes a return other than their number as a
  // failed write.
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* file) {
  // fwrite counts items, so the product is the bytes written; a short write returns fewer than
  // given and fails the transfer.
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

// An easy handle that trusts the store's CA and reaches its host names on
// loopback, as curl alone is told to by its configuration.
Easy store_handle(const nlohmann::json& info, const Slist& connect_to) {
  Easy handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl: no handle");
  const std::string ca = info.at("caCertificate").get<std::string>();
  curl_easy_setopt(handle.get(), CURLOPT_CAINFO, ca.c_str());
  // libcurl copies strings such as the CA path but keeps only a pointer to a list, so `connect_to`
  // must outlive the handle.
  curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, connect_to.get());
  // Turns an HTTP status of 400 or above into an error code, which the callers check in place of
  // the status.
  curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  return handle;
}

// The store's API over one kept connection.
class StoreCalls {
 public:
  // The bare `Content-Type:` line keeps libcurl from adding the form type it gives a POST by
  // default.
  StoreCalls(const nlohmann::json& info, const Slist& connect_to)
      : handle_(store_handle(info, connect_to)),
        base_("https://" + std::string(testing::FakeStore::kApiHost) +
              std::string(testing::FakeStore::kApiBasePath) + "/"),
        with_body_(header_list({bearer(), "Content-Type: application/json"})),
        without_body_(header_list({bearer(), "Content-Type:"})) {
    curl_easy_setopt(handle_.get(), CURLOPT_WRITEFUNCTION, append_to_string);
    // The handle keeps the address of `answer_`, so this object must not be moved once built.
    curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, &answer_);
  }

  // POSTs `body` (none: an empty body, and no content type) to `path` below
  // the API's base and returns the answer's text.
  const std::string& post(const std::string& path, const std::optional<ojson>& body) {
    const std::string url = base_ + path;
    const std::string text = body ? body->dump() : std::string();
    // The returned reference is to this one buffer, so an answer has to be used or parsed before
    // the next call.
    answer_.clear();
    curl_easy_setopt(handle_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, body ? with_body_.get() : without_body_.get());
    curl_easy_setopt(handle_.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    // libcurl does not copy the body; `text` stays alive until curl_easy_perform has returned.
    curl_easy_setopt(handle_.get(), CURLOPT_POSTFIELDS, text.c_str());
    if (const CURLcode code = curl_easy_perform(handle_.get()); code != CURLE_OK) {
      throw std::runtime_error("store API " + path + ": " + curl_easy_strerror(code));
    }
    return answer_;
  }

 private:
  static std::string bearer() { return "Authorization: Bearer " + std::string(testing::FakeStore::kDefaultToken); }

  Easy handle_;
  std::string base_;
  Slist with_body_;
  Slist without_body_;
  std::string answer_;
};

// Four handles fetching side by side; the multi handle keeps their
// connections from one group to the next.
class GroupFetch {
 public:
  GroupFetch(const nlohmann::json& info, const Slist& connect_to) : multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("curl: no multi handle");
    for (auto& handle : handles_) {
      handle = store_handle(info, connect_to);
      curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_to_file);
    }
  }

  // Fetches every granted transfer of a group into `objects`.
  void fetch(const nlohmann::json& transfers, const fs::path& objects) {
    // Guards the fixed arrays below; fewer grants than four are fine, as only the slots in use are
    // added and removed.
    if (transfers.size() > kGroup) throw std::runtime_error("more grants than a group holds");
    std::array<std::unique_ptr<std::FILE, FileClose>, kGroup> files;
    // Declared outside the loop because the transfers use the files and header lists until they
    // are done.
    std::array<Slist, kGroup> headers;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const auto& transfer = transfers[i];
      const auto& download = transfer.at("download");
      const fs::path output = objects / transfer.at("storageObjectId").get<std::string>();
      files[i].reset(std::fopen(output.c_str(), "wb"));
      if (!files[i]) throw std::runtime_error("cannot write " + output.string());
      std::vector<std::string> lines;
      for (const auto& [name, value] : download.at("headers").items()) {
        lines.push_back(name + ": " + value.get<std::string>());
      }
      headers[i] = header_list(lines);
      const std::string url = download.at("url").get<std::string>();
      CURL* handle = handles_[i].get();
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers[i].get());
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, files[i].get());
      curl_multi_add_handle(multi_.get(), handle);
    }
    // Starts at 1 so that curl_multi_perform runs at least once; curl_multi_poll then waits up to
    // a second for activity instead of spinning.
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) throw std::runtime_error("curl: multi failed");
      if (running > 0 && curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        throw std::runtime_error("curl: poll failed");
      }
    }
    bool failed = false;
    int left = 0;
    // CURLM_OK says nothing about the single transfers; their results come as messages, which have
    // to be read before the handles are removed.
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) failed = true;
    }
    // A handle has to leave the multi handle before the next group can add it again.
    for (std::size_t i = 0; i < transfers.size(); ++i) curl_multi_remove_handle(multi_.get(), handles_[i].get());
    for (auto& file : files) {
      // Buffered bytes may fail to reach the file only at fclose, so its result counts; release()
      // keeps the deleter from closing the file again.
      if (file && std::fclose(file.release()) != 0) failed = true;
    }
    if (failed) throw std::runtime_error("an object's fetch failed");
  }

 private:
  // Declared before the easy handles and so destroyed after them, the order libcurl asks for.
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::array<Easy, kGroup> handles_;
};

// One entry of the report, copied from the resolution and not worked out from the fetched bytes.
ojson object_ref(const nlohmann::json& object) {
  ojson ref = ojson::object();
  ref["storageObjectId"] = object.at("storageObjectId").get<std::string>();
  ref["sha256"] = object.at("sha256").get<std::string>();
  ref["sizeBytes"] = object.at("sizeBytes").get<std::uint64_t>();
  return ref;
}

int fetch_groups(const std::string& info_path, const fs::path& dir) {
  net::ensure_curl_initialized();
  const nlohmann::json info = read_store_info(info_path);
  std::vector<std::string> mappings;
  for (const auto& mapping : info.at("connectTo")) mappings.push_back(mapping.get<std::string>());
  // Declared before `calls` and `group_fetch`, whose handles point to it, and so destroyed after
  // them.
  const Slist connect_to = header_list(mappings);
  const fs::path objects_dir = dir / "objects";
  fs::create_directories(objects_dir);

  StoreCalls calls(info, connect_to);
  GroupFetch group_fetch(info, connect_to);
  const nlohmann::json resolution = nlohmann::json::parse(calls.post("downloads/resolve", std::nullopt));
  const std::string session = resolution.at("session").at("id");
  const auto& objects = resolution.at("objects");

  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  std::vector<double> authorising, fetching, reporting;
  const auto start = Clock::now();
  // 10 objects give groups starting at 0, 4 and 8, the last one of 2, which counts like a full
  // group in the medians.
  for (std::size_t first = 0; first < objects.size(); first += kGroup) {
    const std::size_t end = std::min(objects.size(), first + kGroup);
    ojson ids = ojson::array();
    ojson refs = ojson::array();
    for (std::size_t i = first; i < end; ++i) {
      ids.push_back(objects[i].at("storageObjectId").get<std::string>());
      refs.push_back(object_ref(objects[i]));
    }
    ojson authorization = ojson::object();
    authorization["storageObjectIds"] = std::move(ids);
    auto step = Clock::now();
    const nlohmann::json granted = nlohmann::json::parse(
        calls.post("downloads/" + session + "/authorizations", authorization));
    authorising.push_back(ms_since(step));
    step = Clock::now();
    group_fetch.fetch(granted.at("transfers"), objects_dir);
    fetching.push_back(ms_since(step));
    step = Clock::now();
    ojson report = ojson::object();
    report["objects"] = std::move(refs);
    (void)calls.post("downloads/" + session + "/verifications", report);
    reporting.push_back(ms_since(step));
  }
  // The total is turned from milliseconds into seconds; the three medians stay in milliseconds.
  std::printf("%.6f %.3f %.3f %.3f\n", ms_since(start) / 1e3, spread_of(authorising).median,
              spread_of(fetching).median, spread_of(reporting).median);
  return 0;
}

}  // namespace

StoreOrderRun fetch_in_store_order(const BenchStore& store, const std::string& dir) {
  const std::string seconds = run_store_helper(store, {"--store-order"}, dir, "seconds.txt",
                                               "the fetch in the store's order");
  StoreOrderRun run;
  std::ifstream(seconds) >> run.seconds >> run.authorisation_ms >> run.fetches_ms >> run.report_ms;
  return run;
}

bool run_store_order_helper(int argc, char** argv, int& exit_code) {
  if (argc != 4 || std::string(argv[1]) != "--store-order") return false;
  exit_code = fetch_groups(argv[2], argv[3]);
  return true;
}

}  // namespace kestrune::bench
