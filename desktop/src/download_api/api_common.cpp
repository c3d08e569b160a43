/*
 * Holds the steps around a store request: preparing the base URL, joining endpoints to it,
 * building the request and turning a refused answer into an ApiError. The base URL parsers end the
 * path in a slash, and the join functions rely on that. The two clients' variants report different
 * errors for the same kind of failure, so they are not interchangeable.
 */
#include "download_api/api_common.h"

#include "common/json.h"
#include "common/text.h"
#include "common/uuid.h"
#include "download_api/wire.h"

namespace kestrune::download_api {

// Relative resolution drops whatever follows the base path's last slash: joining "v1/x" to
// "/store/api" gives "/store/v1/x", but to "/store/api/" gives "/store/api/v1/x".
void normalise_base_path(url::Url& url) {
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += '/';
}

std::expected<url::Url, ApiError> parse_download_api_base_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(ApiError::Unavailable);
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() || parsed->query ||
      parsed->fragment) {
    return std::unexpected(ApiError::Unavailable);
  }
  normalise_base_path(*parsed);
  return std::move(*parsed);
}

std::expected<url::Url, ApiError> parse_upgrade_api_base_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(ApiError::InvalidResponse);
  normalise_base_path(*parsed);
  return std::move(*parsed);
}

std::expected<url::Url, ApiError> join_download_endpoint(const url::Url& base, std::string_view relative) {
  auto joined = url::join(base, relative);
  if (!joined) return std::unexpected(ApiError::Unavailable);
  return std::move(*joined);
}

// Leading slashes must go, since "/a" would replace the base path and "//a" would name another
// host. For example, "/a/b" is resolved as "a/b/".
std::expected<url::Url, ApiError> join_api_path(const url::Url& base, std::string_view relativePath) {
  while (relativePath.starts_with('/')) relativePath.remove_prefix(1);
  while (relativePath.ends_with('/')) relativePath.remove_suffix(1);
  std::string relative(relativePath);
  relative += '/';
  auto joined = url::join(base, relative);
  if (!joined) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*joined);
}

std::expected<void, ApiError> require_uuid_v4(std::string_view text) {
  if (!uuid::is_v4_text(text)) return std::unexpected(ApiError::InvalidResponse);
  return {};
}

bool is_sendable_token(std::string_view token) { return !token.empty() && token.size() <= 4096; }

net::HttpRequest api_request(std::string method, std::string url, std::string_view token,
                             std::optional<std::string> jsonBody) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // Presence decides, so an empty but given body still gets the header.
  if (jsonBody) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(jsonBody);
  return request;
}

ApiError map_status(int status) {
  if (status == 401) return ApiError::Authentication;
  if (status == 403) return ApiError::Entitlement;
  if (status == 429) return ApiError::RenewalLimit;
  if (status >= 500 && status <= 599) return ApiError::Unavailable;
  return ApiError::InvalidResponse;
}

// The code is looked at before the status: a 403 carrying DOWNLOAD_RELEASE_UNAVAILABLE yields
// ReleaseUnavailable, not Entitlement. An unknown code falls through to the status.
ApiError map_error_response(const net::HttpResponse& response) {
  const std::string body = response.body_error ? std::string() : text::utf8_lossy(response.body);
  if (auto envelope = json::read<ErrorEnvelope>(body); envelope && envelope->code) {
    const std::string& code = *envelope->code;
    if (code == "DOWNLOAD_RELEASE_UNAVAILABLE") return ApiError::ReleaseUnavailable;
    if (code == "DOWNLOAD_RENEWAL_LIMIT_REACHED") return ApiError::RenewalLimit;
    if (code == "DOWNLOAD_ENTITLEMENT_UNAVAILABLE") return ApiError::Entitlement;
  }
  return map_status(response.status);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (const char ch : s) {
      // The unsigned value keeps the table index below in 0 to 15 for bytes above 0x7F, so byte
      // 0xC3 becomes "%C3".
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A finished pair leaves at least "=" in the output, so this test finds later pairs even after
    // an empty name and value.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace kestrune::download_api
