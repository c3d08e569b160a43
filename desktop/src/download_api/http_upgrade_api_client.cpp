/*
 * Lists edition upgrade offers and turns a chosen offer into a checkout URL. Both calls join the
 * endpoint, send through one helper that reduces failures to an ApiError, parse the JSON and then
 * check its content before returning it. The client keeps no state between calls, so the offer id,
 * region and currency must be passed again for the handoff.
 */
#include "download_api/http_upgrade_api_client.h"

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/serialize.h"
#include "download_api/wire.h"

namespace kestrune::download_api {
namespace {

// Sends one commerce request and returns the body of a 2xx answer. Refused
// answers are never read: 401 asks for a new token, anything else means the
// offer is not available to this user.
std::expected<std::string, ApiError> exchange(const net::HttpClient& http, const net::HttpRequest& request) {
  auto response = http.send(request);
  if (!response) return std::unexpected(ApiError::Unavailable);
  if (!net::is_success_status(response->status)) {
    // A 403, a 404 and a 500 thus all come back as Entitlement; only a failed exchange gives
    // Unavailable.
    return std::unexpected(response->status == 401 ? ApiError::Authentication : ApiError::Entitlement);
  }
  if (response->body_error) return std::unexpected(ApiError::InvalidResponse);
  return std::move(response->body);
}

}  // namespace

HttpUpgradeApiClient::HttpUpgradeApiClient(url::Url baseUrl, std::unique_ptr<net::HttpClient> http)
    : base_url_(std::move(baseUrl)), http_(std::move(http)) {}

std::expected<std::unique_ptr<HttpUpgradeApiClient>, ApiError> new_upgrade_api_client(std::string_view baseUrlText,
                                                                                      net::HttpClientConfig http) {
  auto base = parse_upgrade_api_base_url(baseUrlText);
  if (!base) return std::unexpected(base.error());
  auto client = net::HttpClient::create(std::move(http));
  if (!client) return std::unexpected(ApiError::Unavailable);
  return std::make_unique<HttpUpgradeApiClient>(std::move(*base), std::move(*client));
}

// The region must be exactly two upper-case ASCII letters: "AR" passes, "ar" and "ARG" do not.
// Names made only of blanks are refused as well as empty ones.
bool is_valid_upgrade_offer(const EditionUpgradeOffer& offer) {
  if (offer.offerId.empty() || offer.targetEditionId.empty()) return false;
  if (text::is_blank(offer.targetEditionName)) return false;
  if (offer.currencyCode != "ARS" && offer.currencyCode != "USD") return false;
  if (offer.regionCode.size() != 2) return false;
  for (const char c : offer.regionCode) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// Decides which URLs from the store may be passed on: an absolute one with a host, without a user
// name or password, over https.
std::optional<std::string> acceptable_checkout_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  if (parsed->host.empty()) return std::nullopt;
  const bool loopback = parsed->host == "localhost" || parsed->host == "127.0.0.1" || parsed->host == "[::1]";
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback)) return std::nullopt;
  return parsed->href();
}

std::expected<std::vector<EditionUpgradeOffer>, ApiError> HttpUpgradeApiClient::list_upgrade_offers(
    std::string_view accessToken, std::string_view regionCode, std::string_view currencyCode) const {
  auto url = join_api_path(base_url_, "upgrades/offers");
  if (!url) return std::unexpected(url.error());
  // Encoding keeps a character such as '&' inside its value instead of letting it start another
  // parameter.
  url->query = form_urlencode(
      {{"regionCode", std::string(regionCode)}, {"currencyCode", std::string(currencyCode)}});
  auto body = exchange(*http_, api_request("GET", url->href(), accessToken));
  if (!body) return std::unexpected(body.error());
  auto answer = json::read<OfferListWire>(*body);
  if (!answer) return std::unexpected(ApiError::InvalidResponse);
  for (const auto& offer : answer->offers) {
    // One bad offer refuses the whole list rather than being dropped; an empty list passes and is
    // returned empty.
    if (!is_valid_upgrade_offer(offer)) return std::unexpected(ApiError::InvalidResponse);
  }
  return std::move(answer->offers);
}

std::expected<std::string, ApiError> HttpUpgradeApiClient::create_upgrade_handoff(
    std::string_view accessToken, std::string_view offerId, std::string_view regionCode,
    std::string_view currencyCode) const {
  auto url = join_api_path(base_url_, "upgrades/handoffs");
  if (!url) return std::unexpected(url.error());
  // The body is built before anything is sent, so a text that cannot be written costs no request.
  auto body = serialize_handoff_request(
      HandoffRequest{std::string(offerId), std::string(regionCode), std::string(currencyCode)});
  if (!body) return std::unexpected(ApiError::Unavailable);  // not UTF-8: cannot be sent as JSON
  auto text = exchange(*http_, api_request("POST", url->href(), accessToken, std::move(*body)));
  if (!text) return std::unexpected(text.error());
  auto answer = json::read<HandoffWire>(*text);
  if (!answer) return std::unexpected(ApiError::InvalidResponse);
  // A 2xx answer is not enough: a URL that fails the check is reported as InvalidResponse and does
  // not reach the caller.
  auto checkout = acceptable_checkout_url(answer->checkoutUrl);
  if (!checkout) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*checkout);
}

}  // namespace kestrune::download_api
