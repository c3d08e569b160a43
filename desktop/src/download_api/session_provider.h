// The one source of the user's access token inside the back-end. Safe to
// call from several threads at once; tokens are handed out as copies.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kestrune::download_api {

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The current token, or none when there is no session.
  virtual std::optional<std::string> current_access_token() const = 0;
  // A fresh token after `refused` was refused, or the reason there is none.
  virtual std::expected<std::string, ApiError> renew_access_token(std::string_view refused) const = 0;
};

}  // namespace kestrune::download_api
