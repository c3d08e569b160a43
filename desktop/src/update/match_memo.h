// What one command found about installed files: whether the file at a path
// holds a content, read once whatever number of its steps ask (the check
// looks at an installed file for the contents the target takes from it and
// again to count the backups an apply would make of it). Safe to ask from
// several threads: one asking for a file that another is reading waits for
// that reading's answer instead of reading the file again.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.h"
#include "common/sha256_digest.h"
#include "platform/env.h"

namespace kestrune::update {

class MatchMemo {
 public:
  // file_matches_entry's answer, given again for a path already read (or
  // being read) for the same content; a failure is never kept for later
  // askers.
  std::expected<bool, UpdateError> matches(const std::string& path, const Sha256Digest& sha256,
                                           std::uint64_t sizeBytes, platform::Env& env);

 private:
  using Answer = std::expected<bool, UpdateError>;
  struct Known {
    Sha256Digest sha256;
    std::uint64_t sizeBytes = 0;
    std::shared_future<Answer> answer;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

// Through the memo when there is one, else read now.
std::expected<bool, UpdateError> file_matches(MatchMemo* memo, const std::string& path, const Sha256Digest& sha256,
                                              std::uint64_t sizeBytes, platform::Env& env);

}  // namespace kestrune::update
