/*
 * Shares one read among callers asking about the same path and content. The first leaves an
 * unfulfilled future in the table, reads without holding the lock and then fulfils it; the others
 * copy the future and block on it.
 */
#include "update/match_memo.h"

#include "update/file_checks.h"

namespace kestrune::update {

std::expected<bool, UpdateError> MatchMemo::matches(const std::string& path, const Sha256Digest& sha256,
                                                    std::uint64_t sizeBytes, platform::Env& env) {
  auto same = [&](const Known& k) { return k.sha256 == sha256 && k.sizeBytes == sizeBytes; };
  std::promise<Answer> reading;
  std::shared_future<Answer> read_by_another;
  {
    std::lock_guard lock(mutex_);
    const auto found = known_.find(path);
    if (found != known_.end() && same(found->second)) {
      read_by_another = found->second.answer;
    } else {
      // A path has one entry, so asking for other content replaces it; callers already waiting
      // keep their copy of the old future.
      known_.insert_or_assign(path, Known{sha256, sizeBytes, reading.get_future().share()});
    }
  }
  if (read_by_another.valid()) return read_by_another.get();
  Answer read = file_matches_entry(path, sha256, sizeBytes, env);
  // Erased before the answer is given, so a waiter woken by the failure does not find it again
  // when it retries.
  if (!read) {
    std::lock_guard lock(mutex_);
    if (const auto found = known_.find(path); found != known_.end() && same(found->second)) known_.erase(found);
  }
  reading.set_value(read);
  return read;
}

std::expected<bool, UpdateError> file_matches(MatchMemo* memo, const std::string& path, const Sha256Digest& sha256,
                                              std::uint64_t sizeBytes, platform::Env& env) {
  if (memo != nullptr) return memo->matches(path, sha256, sizeBytes, env);
  return file_matches_entry(path, sha256, sizeBytes, env);
}

}  // namespace kestrune::update
