// The object-storage client of one transfer job: the hosts a signed URL may
// point to, the HTTPS client that fetches objects, the byte-progress
// callback, and whether to pause between attempts. Built afresh by every
// transfer job; the download workers of its run share it, read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "download_engine/object_http_client.h"
#include "net/transport.h"
#include "platform/env.h"

namespace kestrune::download_engine {

struct StorageClientOptions {
  // Extra roots and host mappings; only code sets them (tests, a driver
  // that trusts a given CA).
  net::TransportOptions transport;
  HttpTimeouts timeouts;
};

struct StorageClient {
  std::vector<std::string> allowedHosts;  // normalised, lower-case, never empty
  std::shared_ptr<ObjectHttpClient> httpClient;
  std::function<void(std::uint64_t)> progress;  // none until start_transfer_progress
  bool retryBackoff = true;
  // The disk, the clock, the pauses and the lines of the job's transfers.
  platform::Env* env = nullptr;
};

// Each entry trimmed (Unicode white space), every leading "https://" then
// every leading "http://" removed, every trailing "/" removed, empty entries
// dropped, the rest lower-cased in ASCII; order and duplicates kept.
std::vector<std::string> normalize_allowed_hosts(const std::vector<std::string>& hosts);

// `host` is the URL's host, already lower-case. An entry admits itself and
// its subdomains (with or without a leading "*."), and one entry under the
// storage provider's own domain admits every host of that domain.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowedHosts);

// UrlForbidden for a list that normalises to nothing or names "localhost"
// or an IP address; TransferInterrupted when the HTTP client cannot be built.
std::expected<StorageClient, TransferError> build_storage_client(const std::vector<std::string>& hosts,
                                                                 platform::Env& env,
                                                                 const StorageClientOptions& options = {});

}  // namespace kestrune::download_engine
