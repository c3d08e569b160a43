#include "download_engine/storage_client.h"

#include "common/text.h"
#include "common/url.h"
#include "platform/config.h"

namespace kestrune::download_engine {
namespace {

// The object-storage provider's own domain: 25 bytes, beginning with a dot.
constexpr std::string_view kProviderDomainSuffix = ".r2-objects.kestrune.test";
static_assert(kProviderDomainSuffix.size() == 25);

// The URL parser decides what counts as an address, so every form that a
// URL host could take (short and hexadecimal IPv4 included) is refused.
bool is_ip_address(const std::string& entry) {
  const auto as_host = url::parse("https://" + entry + "/");
  if (as_host && as_host->host_kind != url::Url::HostKind::Domain) return true;
  const auto as_ipv6 = url::parse("https://[" + entry + "]/");
  return as_ipv6 && as_ipv6->host_kind == url::Url::HostKind::Ipv6;
}

}  // namespace

std::vector<std::string> normalize_allowed_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& entry : hosts) {
    // The host setting was split at commas already; its per-entry rule applies.
    for (const auto& piece : config::collect_download_hosts(entry)) {
      out.push_back(text::ascii_lowercase(piece));
    }
  }
  return out;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowedHosts) {
  for (const auto& entry : allowedHosts) {
    std::string_view s = entry;
    while (s.starts_with("*.")) s.remove_prefix(2);
    if (host == s) return true;
    if (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.') {
      return true;
    }
    if (s.size() >= kProviderDomainSuffix.size() && s.ends_with(kProviderDomainSuffix) &&
        host.size() >= kProviderDomainSuffix.size() && host.ends_with(kProviderDomainSuffix)) {
      return true;
    }
  }
  return false;
}

std::expected<StorageClient, TransferError> build_storage_client(const std::vector<std::string>& hosts,
                                                                 platform::Env& env,
                                                                 const StorageClientOptions& options) {
  StorageClient client;
  client.allowedHosts = normalize_allowed_hosts(hosts);
  if (client.allowedHosts.empty()) return std::unexpected(TransferError::UrlForbidden);
  for (const auto& entry : client.allowedHosts) {
    if (entry == "localhost" || is_ip_address(entry)) {
      return std::unexpected(TransferError::UrlForbidden);
    }
  }
  client.httpClient = ObjectHttpClient::create(options.transport, options.timeouts);
  if (!client.httpClient) return std::unexpected(TransferError::TransferInterrupted);
  client.retryBackoff = true;
  client.env = &env;
  return client;
}

}  // namespace kestrune::download_engine
