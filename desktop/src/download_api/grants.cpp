#include "download_api/grants.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "common/text.h"
#include "download_api/api_common.h"

namespace kestrune::download_api {

std::expected<std::vector<DownloadGrant>, ApiError> grants_from_transfers(
    std::vector<TransferWire> transfers, const std::vector<std::string>& requestedIds,
    const platform::Clock& clock) {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  std::unordered_set<std::string_view> seen;
  for (const auto& t : transfers) {
    if (!require_uuid_v4(t.storageObjectId)) return invalid;
    if (std::find(requestedIds.begin(), requestedIds.end(), t.storageObjectId) == requestedIds.end()) {
      return invalid;
    }
    if (!seen.insert(t.storageObjectId).second) return invalid;
    if (!text::is_lower_hex_sha256(t.sha256)) return invalid;
    if (t.authorizationCount < 1 || t.authorizationCount > 50) return invalid;
    if (t.renewalCount != t.authorizationCount - 1) return invalid;
    if (t.expiresInSeconds != 600 && t.expiresInSeconds != 28800) return invalid;
    if (t.download.url.empty()) return invalid;
  }
  seen.clear();

  std::vector<DownloadGrant> grants;
  grants.reserve(transfers.size());
  for (auto& t : transfers) {
    const std::uint64_t now = clock.unix_seconds();
    const std::uint64_t end = now > UINT64_MAX - t.expiresInSeconds ? UINT64_MAX : now + t.expiresInSeconds;
    DownloadGrant grant;
    grant.storageObjectId = std::move(t.storageObjectId);
    grant.sha256 = std::move(t.sha256);
    grant.sizeBytes = t.sizeBytes;
    grant.url = std::move(t.download.url);
    // A name given twice keeps its last value, in the place of its first.
    for (auto& [name, value] : t.download.headers.entries) {
      auto same = std::find_if(grant.headers.begin(), grant.headers.end(),
                               [&](const auto& h) { return h.first == name; });
      if (same != grant.headers.end()) {
        same->second = std::move(value);
      } else {
        grant.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    grant.expiresAt = end >= 60 ? end - 60 : 0;
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace kestrune::download_api
