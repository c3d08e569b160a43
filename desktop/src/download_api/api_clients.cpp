/*
 * Builds both store API clients from one base URL and turns the first failure into its error code
 * text.
 */
#include "download_api/api_clients.h"

#include "download_api/http_download_api_client.h"
#include "download_api/http_upgrade_api_client.h"

namespace kestrune::download_api {

std::expected<ApiClients, std::string> build_api_clients(std::string baseUrlText, std::string publicKeyText,
                                                         const net::TransportOptions& transport,
                                                         platform::Env& env) {
  auto download_config = net::HttpClientConfig::download_api();
  download_config.transport = transport;
  // The base URL is not moved here because the upgrade client below needs it again; a failure
  // returns before that client is attempted.
  auto download = new_download_api_client(baseUrlText, publicKeyText, std::move(download_config), env);
  if (!download) return std::unexpected(std::string(api_error_code(download.error())));
  auto upgrade_config = net::HttpClientConfig::upgrade_api();
  upgrade_config.transport = transport;
  auto upgrade = new_upgrade_api_client(baseUrlText, std::move(upgrade_config));
  if (!upgrade) return std::unexpected(std::string(api_error_code(upgrade.error())));
  // Both factory results are known to hold a value by now, and ownership passes into shared
  // pointers to const clients.
  return ApiClients{std::shared_ptr<const DownloadApiClient>(std::move(*download)),
                    std::shared_ptr<const UpgradeApiClient>(std::move(*upgrade))};
}

}  // namespace kestrune::download_api
