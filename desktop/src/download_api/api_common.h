// Request conventions shared by the two store API clients: the base URL and
// endpoint joining, the access-token rule, the UUID rule and the mapping of
// refused answers to errors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/url.h"
#include "net/http_client.h"

namespace kestrune::download_api {

// The download API's base URL: an absolute https URL without user name,
// password, query or fragment, its path brought to end in exactly one "/".
// Any failure: Unavailable.
std::expected<url::Url, ApiError> parse_download_api_base_url(std::string_view text);

// The upgrade API's base URL: any absolute URL (InvalidResponse when it does
// not parse), its path brought to end in exactly one "/".
std::expected<url::Url, ApiError> parse_upgrade_api_base_url(std::string_view text);

// Removes every trailing "/" of the path and appends one.
void normalise_base_path(url::Url& url);

// The download client's endpoint: `relative` (no leading "/") resolved
// against the base URL. Failure: Unavailable.
std::expected<url::Url, ApiError> join_download_endpoint(const url::Url& base, std::string_view relative);

// The upgrade client's endpoint: `relative` without its leading and trailing
// "/", plus one "/", resolved against the base URL. Failure: InvalidResponse.
std::expected<url::Url, ApiError> join_api_path(const url::Url& base, std::string_view relativePath);

// A text that a standard UUID parser reads, with version 4. Else
// InvalidResponse. The text is never rewritten.
std::expected<void, ApiError> require_uuid_v4(std::string_view text);

// The download client sends a token of 1 to 4,096 bytes only.
bool is_sendable_token(std::string_view token);

// A request of either client: "Authorization: Bearer <token>", then, when
// there is a body, "Content-Type: application/json" and the body.
net::HttpRequest api_request(std::string method, std::string url, std::string_view token,
                             std::optional<std::string> jsonBody = std::nullopt);

// The status mapping: 401 Authentication, 403 Entitlement, 429
// RenewalLimit, 500-599 Unavailable, anything else InvalidResponse.
ApiError map_status(int status);

// A refused answer: a known store code in its error envelope decides, else
// the status. A body that cannot be read counts as empty.
ApiError map_error_response(const net::HttpResponse& response);

// name=value pairs joined by "&", form-encoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestrune::download_api
