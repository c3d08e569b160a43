/*
 * Runs store API calls under the session's access token and retries once when the token is
 * refused. The public functions differ just in the client method they wrap: each puts it in a
 * lambda that takes the token and hands that to the shared helper, which decides when the lambda
 * runs. Nothing is kept between calls, so the provider is asked for the current token every time.
 */
#include "download_api/api_calls.h"

namespace kestrune {
namespace {

// The call may run twice, so it must leave its captures usable for a second run with another
// token.
template <typename Call>
auto with_one_renewal(const SessionProvider& provider, Call&& call) -> decltype(call(std::string_view{})) {
  const std::optional<std::string> token = provider.current_access_token();
  if (!token) return std::unexpected(ApiError::Authentication);
  auto first = call(*token);
  // Success and errors other than Authentication go straight back, so an Unavailable answer is not
  // retried here.
  if (first || first.error() != ApiError::Authentication) return first;
  // The refused token is passed along with the renewal request, and a failed renewal's own error
  // replaces the first Authentication error.
  auto fresh = provider.renew_access_token(*token);
  if (!fresh) return std::unexpected(fresh.error());
  // This result is final: a second Authentication error reaches the caller, which keeps the helper
  // from looping.
  return call(*fresh);
}

}  // namespace

std::expected<ResolvedDownload, ApiError> resolve_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client) {
  return with_one_renewal(provider, [&](std::string_view token) { return client.resolve_download(token); });
}

std::expected<UpdateResolution, ApiError> resolve_update_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client,
    std::string_view installedReleaseId, std::string_view installedManifestSha256) {
  return with_one_renewal(provider, [&](std::string_view token) {
    return client.resolve_update_download(token, installedReleaseId, installedManifestSha256);
  });
}

std::expected<UpgradeResolution, ApiError> resolve_upgrade_download_with_session(
    const SessionProvider& provider, const DownloadApiClient& client,
    std::string_view installedReleaseId, std::string_view installedManifestSha256) {
  return with_one_renewal(provider, [&](std::string_view token) {
    return client.resolve_upgrade_download(token, installedReleaseId, installedManifestSha256);
  });
}

std::expected<InstallationCompletion, ApiError> complete_installation_with_session(
    const SessionProvider& provider, const DownloadApiClient& client, std::string_view sessionId,
    std::string_view manifestSha256) {
  return with_one_renewal(provider, [&](std::string_view token) {
    return client.complete_installation(token, sessionId, manifestSha256);
  });
}

std::expected<std::vector<EditionUpgradeOffer>, ApiError> list_upgrade_offers_with_session(
    const SessionProvider& provider, const UpgradeApiClient& client, std::string_view regionCode,
    std::string_view currencyCode) {
  return with_one_renewal(provider, [&](std::string_view token) {
    return client.list_upgrade_offers(token, regionCode, currencyCode);
  });
}

std::expected<std::string, ApiError> create_upgrade_handoff_with_session(
    const SessionProvider& provider, const UpgradeApiClient& client, std::string_view offerId,
    std::string_view regionCode, std::string_view currencyCode) {
  return with_one_renewal(provider, [&](std::string_view token) {
    return client.create_upgrade_handoff(token, offerId, regionCode, currencyCode);
  });
}

}  // namespace kestrune
