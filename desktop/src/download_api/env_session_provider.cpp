/*
 * Keeps one access token behind a mutex and replaces it when a caller reports it refused. The
 * source is chosen once, at construction, and only a named file can supply a new token later.
 * Start-up and renewal read that file through the same function.
 */
#include "download_api/env_session_provider.h"

#include "platform/config.h"
#include "platform/file_contents.h"

namespace kestrune::download_api {
namespace {

constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> read_token_file(platform::FileSystem& files, const std::string& path) {
  const auto read = platform::read_whole_file(files, path, /*follow_links=*/true, kMaxTokenFileBytes);
  if (!read) return std::nullopt;
  const std::string& content = *read;
  std::size_t begin = 0;
  std::size_t end = content.size();
  while (begin < end && is_ascii_space(content[begin])) ++begin;
  while (end > begin && is_ascii_space(content[end - 1])) --end;
  if (begin == end) return std::nullopt;
  return content.substr(begin, end - begin);
}

std::unique_ptr<EnvironmentSessionProvider> EnvironmentSessionProvider::from_environment(
    const platform::Environment& env, platform::FileSystem& files) {
  // A named file wins even when it yields no token: the path is kept, so a later renewal can still
  // pick one up.
  if (auto file = config::value_if_set(env, kAccessTokenFileVariable)) {
    auto token = read_token_file(files, *file);
    return std::unique_ptr<EnvironmentSessionProvider>(
        new EnvironmentSessionProvider(files, std::move(file), std::move(token)));
  }
  return std::unique_ptr<EnvironmentSessionProvider>(
      new EnvironmentSessionProvider(files, std::nullopt, config::value_if_set(env, kAccessTokenVariable)));
}

std::optional<std::string> EnvironmentSessionProvider::current_access_token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::expected<std::string, ApiError> EnvironmentSessionProvider::renew_access_token(
    std::string_view refused) const {
  std::lock_guard lock(mutex_);
  if (token_file_) {
    // Callers A and B are both refused with "t1": A reads "t2" and stores it, then B, which waited
    // on the lock, gets "t2" here without reading the file.
    if (token_ && *token_ != refused) return *token_;
    auto fresh = read_token_file(*files_, *token_file_);
    // The held token stays as it was, so the next renewal reads the file again.
    if (!fresh || *fresh == refused) return std::unexpected(ApiError::Authentication);
    token_ = std::move(fresh);
    return *token_;
  }
  return std::unexpected(ApiError::Authentication);
}

}  // namespace kestrune::download_api
