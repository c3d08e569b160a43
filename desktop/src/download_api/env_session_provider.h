// The session provider of this build: the access token comes from the
// environment.
//
// - KESTRUNE_ACCESS_TOKEN_FILE names a file holding the token (white space
//   around it is ignored). It is read at start-up and read again on every
//   renewal, so whatever keeps the file current (a sign-in helper) renews
//   the session; a renewal that finds the refused token again, or no token,
//   fails with Authentication.
// - Otherwise KESTRUNE_ACCESS_TOKEN holds the token itself, read once at
//   start-up; a renewal then always fails with Authentication.
//
// The token is never logged, shown or stored by the program.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "download_api/session_provider.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace kestrune::download_api {

inline constexpr std::string_view kAccessTokenFileVariable = "KESTRUNE_ACCESS_TOKEN_FILE";
inline constexpr std::string_view kAccessTokenVariable = "KESTRUNE_ACCESS_TOKEN";

class EnvironmentSessionProvider final : public SessionProvider {
 public:
  // The token file, when one is named, is read through `files`, which must
  // outlive the provider.
  static std::unique_ptr<EnvironmentSessionProvider> from_environment(const platform::Environment& env,
                                                                      platform::FileSystem& files);

  std::optional<std::string> current_access_token() const override;
  // Two callers refused at the same moment share one renewal: a caller whose
  // refused token has already been replaced receives the replacement.
  std::expected<std::string, ApiError> renew_access_token(std::string_view refused) const override;

 private:
  EnvironmentSessionProvider(platform::FileSystem& files, std::optional<std::string> token_file,
                             std::optional<std::string> token)
      : files_(&files), token_file_(std::move(token_file)), token_(std::move(token)) {}

  platform::FileSystem* files_;
  const std::optional<std::string> token_file_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> token_;
};

// The token held by a token file: its content without surrounding ASCII
// white space; none when the file cannot be read, is larger than 64 KiB or
// holds nothing.
std::optional<std::string> read_token_file(platform::FileSystem& files, const std::string& path);

}  // namespace kestrune::download_api
