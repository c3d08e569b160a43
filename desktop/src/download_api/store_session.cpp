/*
 * Runs store calls with one shared access token and renews it when the store refuses it. Each
 * public call wraps a client method in a lambda taking a token and hands it to with_renewal, which
 * tries the current token and, after an Authentication error, tries once more with a renewed one.
 * The mutex guards the token alone: requests run outside it, while a renewal holds it.
 */
#include "download_api/store_session.h"

namespace kestrune::download_api {

// token_ is read through provider_, not the moved-from parameter, so provider_ must be non-null
// and declared before token_ in the class, since members are initialised in declaration order.
StoreSession::StoreSession(std::shared_ptr<const SessionProvider> provider,
                           std::shared_ptr<const DownloadApiClient> download,
                           std::shared_ptr<const UpgradeApiClient> upgrade)
    : provider_(std::move(provider)),
      download_(std::move(download)),
      upgrade_(std::move(upgrade)),
      token_(provider_->current_access_token()) {}

// Returns a copy, so the caller's text stays valid when another thread replaces token_.
std::optional<std::string> StoreSession::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

template <typename Call>
auto StoreSession::with_renewal(const Call& call) -> decltype(call(std::string_view{})) {
  const std::optional<std::string> refused = token();
  // With no token at all, nothing is sent and no renewal is tried.
  if (!refused) return std::unexpected(ApiError::Authentication);
  auto first = call(std::string_view(*refused));
  // Just an Authentication error leads to a second try; success and other errors go back
  // unchanged.
  if (first || first.error() != ApiError::Authentication) return first;
  auto fresh = renew_after_refusal(*refused);
  if (!fresh) return std::unexpected(fresh.error());
  // The second result is final, even if it is Authentication again, so `call` runs at most twice.
  return call(std::string_view(*fresh));
}

std::expected<std::string, ApiError> StoreSession::renew_after_refusal(const std::string& refused) {
  // Held during the renewal, so that every thread refused with the same
  // token waits for this one renewal and then uses its result.
  std::lock_guard lock(mutex_);
  // If two threads are refused with "a", the first renews to "b"; the second then finds "b" here,
  // skips the renewal and uses it. A failed renewal leaves token_ as it was, so the next waiting
  // thread asks the provider again.
  if (token_ == refused) {
    auto fresh = provider_->renew_access_token(refused);
    if (!fresh) return std::unexpected(fresh.error());
    token_ = std::move(*fresh);
  }
  // Holds a value: `refused` came from token_, which is afterwards only replaced by another token.
  return *token_;
}

std::expected<ResolvedDownload, ApiError> StoreSession::resolve_download() {
  return with_renewal([&](std::string_view token) { return download_->resolve_download(token); });
}

std::expected<UpdateResolution, ApiError> StoreSession::resolve_update_download(
    std::string_view installedReleaseId, std::string_view installedManifestSha256) {
  // The lambda captures by reference, which is sound because with_renewal finishes both tries
  // before returning.
  return with_renewal([&](std::string_view token) {
    return download_->resolve_update_download(token, installedReleaseId, installedManifestSha256);
  });
}

std::expected<UpgradeResolution, ApiError> StoreSession::resolve_upgrade_download(
    std::string_view installedReleaseId, std::string_view installedManifestSha256) {
  return with_renewal([&](std::string_view token) {
    return download_->resolve_upgrade_download(token, installedReleaseId, installedManifestSha256);
  });
}

std::expected<std::vector<DownloadGrant>, ApiError> StoreSession::authorize_objects(
    std::string_view sessionId, const std::vector<std::string>& storageObjectIds) {
  return with_renewal(
      [&](std::string_view token) { return download_->authorize_objects(token, sessionId, storageObjectIds); });
}

std::expected<DownloadProgress, ApiError> StoreSession::verify_objects(std::string_view sessionId,
                                                                       const std::vector<ObjectRef>& objects) {
  return with_renewal([&](std::string_view token) { return download_->verify_objects(token, sessionId, objects); });
}

std::expected<InstallationCompletion, ApiError> StoreSession::complete_installation(
    std::string_view sessionId, std::string_view manifestSha256) {
  return with_renewal(
      [&](std::string_view token) { return download_->complete_installation(token, sessionId, manifestSha256); });
}

std::expected<std::vector<EditionUpgradeOffer>, ApiError> StoreSession::list_upgrade_offers(
    std::string_view regionCode, std::string_view currencyCode) {
  return with_renewal(
      [&](std::string_view token) { return upgrade_->list_upgrade_offers(token, regionCode, currencyCode); });
}

std::expected<std::string, ApiError> StoreSession::create_upgrade_handoff(std::string_view offerId,
                                                                          std::string_view regionCode,
                                                                          std::string_view currencyCode) {
  // The arguments are passed unchanged on a second try; only the token differs.
  return with_renewal([&](std::string_view token) {
    return upgrade_->create_upgrade_handoff(token, offerId, regionCode, currencyCode);
  });
}

}  // namespace kestrune::download_api
