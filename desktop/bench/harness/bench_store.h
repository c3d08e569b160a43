// The fake store as a process of its own for a benchmark: its CA, manifest
// key, log and first line (written to store-info.json, for helper
// processes) in one folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/processes.h"

namespace kestrune::bench {

class BenchStore {
 public:
  // Starts `fake-store` with `arguments` and waits for its first line.
  BenchStore(const std::string& dir, const std::vector<std::string>& arguments);
  ~BenchStore();
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  const nlohmann::json& info() const { return process_->info(); }
  const std::string& info_path() const { return info_path_; }
  // One line to the store's standard input ("refuse-completion", ...),
  // answered "done" before this returns.
  void control(const std::string& line);

 private:
  std::optional<testing::FakeStoreProcess> process_;
  std::string info_path_;
};

// Starts this benchmark again as a helper process that works against the
// store, `<self> <arguments...> <store info> <dir>`, in `dir` (created), its
// standard output going to dir/<output> and its standard error to
// dir/helper.log. Returns the output's path; throws, naming `what` and the
// log, when the helper fails.
std::string run_store_helper(const BenchStore& store, const std::vector<std::string>& arguments,
                             const std::string& dir, const std::string& output, const std::string& what);

// In a helper: the store's first line, as BenchStore wrote it.
nlohmann::json read_store_info(const std::string& info_path);

}  // namespace kestrune::bench
