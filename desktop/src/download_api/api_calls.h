// The store calls of the commands and transfer jobs: each takes the current
// access token from the session provider (none: Authentication, nothing
// sent), makes its call, and after an Authentication failure asks the
// provider once for a fresh token and makes the call once more.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "download_api/download_api_client.h"
#include "download_api/records.h"
#include "download_api/session_provider.h"

namespace kestrune {

std::expected<ResolvedDownload, ApiError> resolve_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client);

std::expected<UpdateResolution, ApiError> resolve_update_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client,
    std::string_view installedReleaseId, std::string_view installedManifestSha256);

std::expected<UpgradeResolution, ApiError> resolve_upgrade_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client,
    std::string_view installedReleaseId, std::string_view installedManifestSha256);

std::expected<InstallationCompletion, ApiError> complete_installation_with_session(
    const SessionProvider& provider, const DownloadApiClient& client, std::string_view sessionId,
    std::string_view manifestSha256);

std::expected<std::vector<EditionUpgradeOffer>, ApiError> list_upgrade_offers_with_session(
    const SessionProvider& provider, const UpgradeApiClient& client, std::string_view regionCode,
    std::string_view currencyCode);

std::expected<std::string, ApiError> create_upgrade_handoff_with_session(
    const SessionProvider& provider, const UpgradeApiClient& client, std::string_view offerId,
    std::string_view regionCode, std::string_view currencyCode);

}  // namespace kestrune
