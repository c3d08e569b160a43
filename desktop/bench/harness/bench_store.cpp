/*
 * Runs the fake store as a child process and starts this benchmark's own executable again as
 * helpers that work against it. The two sides meet in a file: the constructor saves the store's
 * first line there, run_store_helper passes the path on, and read_store_info parses it in the
 * helper. A helper therefore needs a BenchStore that is fully constructed and still alive.
 */
#include "harness/bench_store.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/bench_programs.h"
#include "harness/measured_process.h"

namespace kestrune::bench {
namespace {

// A store of 200,000 files takes a while to generate and sign; these
// deadlines only keep a broken run from hanging.
constexpr auto kStorePatience = std::chrono::seconds(900);

}  // namespace

BenchStore::BenchStore(const std::string& dir, const std::vector<std::string>& arguments) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::vector<std::string> args{"--ca-out", (fs::path(dir) / "ca.pem").string(), "--key-out",
                                (fs::path(dir) / "key.pem").string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const std::string log = (fs::path(dir) / "store.log").string();
  auto started = testing::FakeStoreProcess::start(program_path("fake-store"), args, log,
                                                  testing::deadline_in(kStorePatience));
  if (!started) throw std::runtime_error("fake-store: " + started.error());
  process_.emplace(std::move(*started));
  info_path_ = (fs::path(dir) / "store-info.json").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any helper can be started.
  std::ofstream(info_path_) << info().dump() << '\n';
}

BenchStore::~BenchStore() {
  if (process_) process_->stop(testing::deadline_in(kStorePatience));
}

void BenchStore::control(const std::string& line) {
  if (!process_->process().write_line(line)) throw std::runtime_error("fake-store: input closed");
  const auto reply = process_->next_notice(testing::deadline_in(kStorePatience));
  // The reply must repeat the line: "refuse-completion" is accepted only with
  // {"done":"refuse-completion"}. No reply by the deadline throws as well.
  if (!reply || reply->value("done", "") != line) throw std::runtime_error("fake-store refused " + line);
}

std::string run_store_helper(const BenchStore& store, const std::vector<std::string>& arguments,
                             const std::string& dir, const std::string& output, const std::string& what) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  ProcessSpec spec;
  spec.argv = {self_path()};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  // The store info and the folder come last, after the caller's own arguments, and the helper must
  // read them in that order.
  spec.argv.push_back(store.info_path());
  spec.argv.push_back(dir);
  spec.output_path = (fs::path(dir) / output).string();
  spec.error_path = (fs::path(dir) / "helper.log").string();
  if (!run_process(spec).ok()) throw std::runtime_error(what + " failed: see " + spec.error_path);
  return spec.output_path;
}

nlohmann::json read_store_info(const std::string& info_path) {
  std::ifstream in(info_path);
  // A missing or empty file makes parse throw.
  return nlohmann::json::parse(in);
}

}  // namespace kestrune::bench
