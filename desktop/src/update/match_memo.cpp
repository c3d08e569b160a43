#include "update/match_memo.h"

#include "update/file_checks.h"

namespace kestrune::update {

std::expected<bool, UpdateError> MatchMemo::matches(const std::string& path, const Sha256Digest& sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env) {
  {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(path);
    if (found != known_.end() && found->second.sha256 == sha256 && found->second.sizeBytes == sizeBytes) {
      return found->second.matches;
    }
  }
  auto matches = file_matches_entry(path, sha256, sizeBytes, env);
  if (!matches) return matches;
  std::lock_guard lock(mutex_);
  known_.insert_or_assign(path, Known{sha256, sizeBytes, *matches});
  return matches;
}

std::expected<bool, UpdateError> file_matches(MatchMemo* memo, const std::string& path, const Sha256Digest& sha256,
                                              std::uint64_t sizeBytes, platform::Env& env) {
  if (memo != nullptr) return memo->matches(path, sha256, sizeBytes, env);
  return file_matches_entry(path, sha256, sizeBytes, env);
}

}  // namespace kestrune::update
