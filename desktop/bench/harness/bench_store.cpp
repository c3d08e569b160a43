#include "harness/bench_store.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/bench_programs.h"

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
  std::ofstream(info_path_) << info().dump() << '\n';
}

BenchStore::~BenchStore() {
  if (process_) process_->stop(testing::deadline_in(kStorePatience));
}

void BenchStore::control(const std::string& line) {
  if (!process_->process().write_line(line)) throw std::runtime_error("fake-store: input closed");
  const auto reply = process_->next_notice(testing::deadline_in(kStorePatience));
  if (!reply || reply->value("done", "") != line) throw std::runtime_error("fake-store refused " + line);
}

}  // namespace kestrune::bench
