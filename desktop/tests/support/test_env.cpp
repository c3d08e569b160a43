/*
 * Wraps the system Env and lets a test swap the file system, volume probe, clock and sleep log
 * while code is using it. A probe or clock that was not set falls back to the wrapped Env. The
 * file system, probe and clock are borrowed and must outlive their use here, while the sleep log
 * is shared.
 */
#include "support/test_env.h"

namespace kestrune::testing {

TestEnv::TestEnv() : TestEnv(platform::posix_file_system()) {}

TestEnv::TestEnv(platform::FileSystem& files, std::optional<std::string> user_temp_directory)
    : platform::EnvWrapper(platform::system_env()),
      files_(&files),
      temp_directory_(std::move(user_temp_directory)) {}

void TestEnv::use_files(platform::FileSystem& files) {
  std::lock_guard lock(mutex_);
  files_ = &files;
}

void TestEnv::use_volumes(const platform::VolumeProbe& volumes) {
  std::lock_guard lock(mutex_);
  volumes_ = &volumes;
}

void TestEnv::use_clock(const platform::Clock& clock) {
  std::lock_guard lock(mutex_);
  clock_ = &clock;
}

void TestEnv::use_user_temp_directory(std::optional<std::string> directory) {
  std::lock_guard lock(mutex_);
  temp_directory_ = std::move(directory);
}

void TestEnv::use_sleep_log(std::shared_ptr<SleepLog> log) {
  std::lock_guard lock(mutex_);
  sleeps_ = std::move(log);
}

void TestEnv::echo_lines(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

// The lock covers only the choice of object: a caller that keeps the reference stays on the old
// file system after use_files().
platform::FileSystem& TestEnv::files() {
  std::lock_guard lock(mutex_);
  return *files_;
}

const platform::VolumeProbe& TestEnv::volumes() {
  std::lock_guard lock(mutex_);
  return volumes_ != nullptr ? *volumes_ : EnvWrapper::volumes();
}

const platform::Clock& TestEnv::clock() {
  std::lock_guard lock(mutex_);
  return clock_ != nullptr ? *clock_ : EnvWrapper::clock();
}

std::unique_ptr<platform::Sleeper> TestEnv::new_sleeper() {
  std::lock_guard lock(mutex_);
  return std::make_unique<RecordingSleeper>(sleeps_);
}

// Storing and echoing under one lock keeps the echoed lines in the order that lines() returns.
void TestEnv::diagnostic(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  if (echo_) target().diagnostic(line);
}

std::optional<std::string> TestEnv::user_temp_directory() {
  std::lock_guard lock(mutex_);
  return temp_directory_;
}

std::vector<std::string> TestEnv::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> TestEnv::lines_starting(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Takes no lock itself: lines_starting() does, and the mutex is not recursive.
bool TestEnv::has_line_starting(std::string_view prefix) const { return !lines_starting(prefix).empty(); }

void TestEnv::clear_lines() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Reads the current log only, so pauses in a log that use_sleep_log() replaced are not returned.
// The copied pointer keeps the log alive once the mutex is released.
std::vector<std::chrono::milliseconds> TestEnv::pauses() const {
  std::shared_ptr<SleepLog> log;
  {
    std::lock_guard lock(mutex_);
    log = sleeps_;
  }
  return log->taken();
}

const std::shared_ptr<SleepLog>& TestEnv::sleep_log() const { return sleeps_; }

}  // namespace kestrune::testing
