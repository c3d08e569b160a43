// The store's upgrade commerce API over HTTPS: the upgrade offers of a
// market and the checkout handoff.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/url.h"
#include "download_api/download_api_client.h"
#include "net/http_client.h"

namespace kestrune::download_api {

class HttpUpgradeApiClient final : public UpgradeApiClient {
 public:
  HttpUpgradeApiClient(url::Url baseUrl, std::unique_ptr<net::HttpClient> http);

  std::expected<std::vector<EditionUpgradeOffer>, ApiError> list_upgrade_offers(
      std::string_view accessToken, std::string_view regionCode, std::string_view currencyCode) const override;
  std::expected<std::string, ApiError> create_upgrade_handoff(std::string_view accessToken,
                                                              std::string_view offerId, std::string_view regionCode,
                                                              std::string_view currencyCode) const override;

  const url::Url& base_url() const { return base_url_; }

 private:
  url::Url base_url_;
  std::unique_ptr<net::HttpClient> http_;
};

// Builds the client: the base URL must parse (InvalidResponse); the HTTP
// client must build (Unavailable).
std::expected<std::unique_ptr<HttpUpgradeApiClient>, ApiError> new_upgrade_api_client(
    std::string_view baseUrlText, net::HttpClientConfig http = net::HttpClientConfig::upgrade_api());

// One offer passes when its ids are not empty, its name is not blank, its
// currency is "ARS" or "USD" and its region two letters A to Z.
bool is_valid_upgrade_offer(const EditionUpgradeOffer& offer);

// A checkout URL that parses, has no user name or password, has a host, and
// is https (or http on localhost, 127.0.0.1 or [::1]): its serialisation by
// our URL parser, the very text that was checked (blanks around it gone, the
// scheme lower-cased), so that whatever opens it sees nothing else.
std::optional<std::string> acceptable_checkout_url(std::string_view text);

}  // namespace kestrune::download_api
