// Helpers for tests of the installation code: an InstallIo that records its
// diagnostic lines and pauses instead of printing and sleeping, and plain
// file helpers over the real disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installation/install_io.h"
#include "platform/file_system.h"

namespace kestrune::testing {

class RecordingIo {
 public:
  // `log_directory`: where the per-user copy of the installation log goes
  // (none: no such copy).
  explicit RecordingIo(platform::FileSystem& fs,
                       std::optional<std::string> log_directory = std::nullopt);
  RecordingIo(const RecordingIo&) = delete;
  RecordingIo& operator=(const RecordingIo&) = delete;

  const installation::InstallIo& io() const { return io_; }
  // The lines written so far (without the "[KESTRUNE_DEBUG] " prefix of log
  // lines when `strip_log_prefix`).
  std::vector<std::string> lines(bool strip_log_prefix = true) const;
  void clear() { lines_.clear(); }
  const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }

 private:
  std::vector<std::string> lines_;
  std::vector<std::chrono::milliseconds> pauses_;
  installation::InstallIo io_;
};

void write_file(const std::string& path, std::string_view content);
// The file's bytes, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> list_names(const std::string& directory);

// Deterministic content of `size` bytes for a seed.
std::string object_bytes(std::uint64_t size, std::uint32_t seed);

}  // namespace kestrune::testing
