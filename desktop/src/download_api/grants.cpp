/*
 * Turns the transfers of one authorization answer into grants in two passes. The first checks each
 * transfer and builds its grant with id, digest and size; the second moves in the URL and headers
 * and sets the expiry, so a refused answer yields no grants at all.
 */
#include "download_api/grants.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "download_api/api_common.h"

namespace kestrune::download_api {

std::expected<std::vector<DownloadGrant>, ApiError> grants_from_transfers(
    std::vector<TransferWire> transfers, const std::vector<std::string>& requestedIds,
    const platform::Clock& clock) {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  // The views point into the strings of `transfers`, so those ids must stay in place while this
  // set is in use.
  std::unordered_set<std::string_view> seen;
  std::vector<DownloadGrant> grants;
  grants.reserve(transfers.size());
  // Every transfer is checked before any is kept, so the checks of one
  // answer name its first fault whatever the order of the work.
  for (auto& t : transfers) {
    const auto id = ObjectId::from_text(t.storageObjectId);
    if (!id) return invalid;
    if (std::find(requestedIds.begin(), requestedIds.end(), t.storageObjectId) == requestedIds.end()) {
      return invalid;
    }
    if (!seen.insert(t.storageObjectId).second) return invalid;
    const auto sha256 = Sha256Digest::from_hex(t.sha256);
    if (!sha256) return invalid;
    if (t.authorizationCount < 1 || t.authorizationCount > 50) return invalid;
    // A first authorization therefore carries a renewal count of 0.
    if (t.renewalCount != t.authorizationCount - 1) return invalid;
    if (t.expiresInSeconds != 600 && t.expiresInSeconds != 28800) return invalid;
    if (t.download.url.empty()) return invalid;
    DownloadGrant grant;
    grant.storageObjectId = *id;
    grant.sha256 = *sha256;
    grant.sizeBytes = t.sizeBytes;
    grants.push_back(std::move(grant));
  }

  // The first pass pushed one grant per transfer, so index i names the same object in both
  // vectors.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    TransferWire& t = transfers[i];
    DownloadGrant& grant = grants[i];
    const std::uint64_t now = clock.unix_seconds();
    // The sum is capped instead of wrapping. At now = 1000 with a lifetime of 600, end is 1600 and
    // the grant expires at 1540.
    const std::uint64_t end = now > UINT64_MAX - t.expiresInSeconds ? UINT64_MAX : now + t.expiresInSeconds;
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
  }
  return grants;
}

}  // namespace kestrune::download_api
