// The Env of a test: the real disk and the real mount table unless the test
// hands in its own, while pauses and diagnostic lines are recorded instead
// of slept and printed. The system clock stays until a test sets a clock of
// its own; there is no user temporary directory unless a test names one.
//
//   testing::FaultInjectingFileSystem faulty;
//   testing::TestEnv env(faulty);          // every module sees the faults
//   env.use_clock(manual_clock);
//   ... code under test with `env` ...
//   EXPECT_EQ(env.lines(), ...);  EXPECT_EQ(env.pauses(), ...);
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "support/test_time.h"

namespace kestrune::testing {

class TestEnv final : public platform::EnvWrapper {
 public:
  TestEnv();
  explicit TestEnv(platform::FileSystem& files, std::optional<std::string> user_temp_directory = std::nullopt);

  void use_files(platform::FileSystem& files);
  void use_volumes(const platform::VolumeProbe& volumes);
  void use_clock(const platform::Clock& clock);
  void use_user_temp_directory(std::optional<std::string> directory);
  // Every sleeper made from now on reports to this log (for instance one
  // whose pauses block until cancelled).
  void use_sleep_log(std::shared_ptr<SleepLog> log);
  // Also pass every line on to standard error.
  void echo_lines(bool echo);

  platform::FileSystem& files() override;
  const platform::VolumeProbe& volumes() override;
  const platform::Clock& clock() override;
  std::unique_ptr<platform::Sleeper> new_sleeper() override;
  void diagnostic(std::string_view line) override;
  std::optional<std::string> user_temp_directory() override;

  // The lines written so far, in order.
  std::vector<std::string> lines() const;
  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const;
  bool has_line_starting(std::string_view prefix) const;
  void clear_lines();
  // Every pause taken so far, in order.
  std::vector<std::chrono::milliseconds> pauses() const;
  const std::shared_ptr<SleepLog>& sleep_log() const;

 private:
  mutable std::mutex mutex_;
  platform::FileSystem* files_;
  const platform::VolumeProbe* volumes_ = nullptr;
  const platform::Clock* clock_ = nullptr;
  std::optional<std::string> temp_directory_;
  std::shared_ptr<SleepLog> sleeps_ = std::make_shared<SleepLog>();
  std::vector<std::string> lines_;
  bool echo_ = false;
};

// The system's Env without its diagnostic lines, for code whose lines a
// test or a benchmark does not look at.
class QuietEnv final : public platform::EnvWrapper {
 public:
  QuietEnv() : platform::EnvWrapper(platform::system_env()) {}
  void diagnostic(std::string_view) override {}
};

}  // namespace kestrune::testing
