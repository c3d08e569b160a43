// Construction of the two store API clients at start-up.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "download_api/download_api_client.h"
#include "net/transport.h"
#include "platform/env.h"

namespace kestrune::download_api {

struct ApiClients {
  std::shared_ptr<const DownloadApiClient> download;
  std::shared_ptr<const UpgradeApiClient> upgrade;
};

// Builds the download API client, then the upgrade API client, from the same
// base URL. On failure, the code text of the first error met. `transport`
// adds trusted roots and host mappings; only code sets it (the tests and the
// headless driver). The download client reads the clock and writes its
// lines through `env`.
std::expected<ApiClients, std::string> build_api_clients(std::string baseUrlText, std::string publicKeyText,
                                                         const net::TransportOptions& transport,
                                                         platform::Env& env);

}  // namespace kestrune::download_api
