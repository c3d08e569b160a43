#include "download_engine/grant_pool.h"

namespace kestrune {

ApiAccess::ApiAccess(std::shared_ptr<const DownloadApiClient> apiClient,
                     std::shared_ptr<const SessionProvider> sessionProvider,
                     std::string accessToken)
    : apiClient_(std::move(apiClient)),
      sessionProvider_(std::move(sessionProvider)),
      accessToken_(std::move(accessToken)) {}

std::string ApiAccess::current_token() const {
  std::lock_guard lock(tokenMutex_);
  return accessToken_;
}

std::expected<std::string, ApiError> ApiAccess::renew_after_refusal(const std::string& refused) {
  // Held during the renewal, so that every thread refused with the same
  // token waits for this one renewal and then uses its result.
  std::lock_guard lock(tokenMutex_);
  if (accessToken_ == refused) {
    auto fresh = sessionProvider_->renew_access_token(refused);
    if (!fresh) return std::unexpected(fresh.error());
    accessToken_ = std::move(*fresh);
  }
  return accessToken_;
}

std::expected<std::vector<DownloadGrant>, ApiError> request_grant_batch(
    ApiAccess& access, std::string_view sessionId, const std::vector<std::string>& storageObjectIds) {
  return access.call_with_renewal<std::vector<DownloadGrant>>([&](std::string_view token) {
    return access.apiClient().authorize_objects(token, sessionId, storageObjectIds);
  });
}

std::expected<DownloadProgress, ApiError> verify_objects_with_renewal(
    ApiAccess& access, std::string_view sessionId, const std::vector<ObjectRef>& objects) {
  return access.call_with_renewal<DownloadProgress>([&](std::string_view token) {
    return access.apiClient().verify_objects(token, sessionId, objects);
  });
}

bool grant_matches(const DownloadGrant& grant, const ObjectRef& object) {
  return static_cast<const ObjectRef&>(grant) == object;
}

GrantPool::GrantPool(std::string sessionId, std::shared_ptr<ApiAccess> access)
    : sessionId_(std::move(sessionId)), access_(std::move(access)) {}

void GrantPool::put(DownloadGrant grant) {
  std::lock_guard lock(mutex_);
  std::string id = grant.storageObjectId;
  grants_[std::move(id)].push_back(std::move(grant));
}

std::expected<DownloadGrant, TransferError> GrantPool::take_download_grant(
    const ObjectRef& object) {
  {
    std::lock_guard lock(mutex_);
    const auto it = grants_.find(object.storageObjectId);
    if (it != grants_.end() && !it->second.empty()) {
      DownloadGrant grant = std::move(it->second.front());
      it->second.pop_front();
      return grant;
    }
  }
  auto renewed = request_grant_batch(*access_, sessionId_, {object.storageObjectId});
  if (!renewed) {
    return std::unexpected(renewed.error() == ApiError::RenewalLimit
                               ? TransferError::GrantRenewalLimit
                               : TransferError::ControlPlaneRejected);
  }
  if (renewed->size() != 1 || !grant_matches(renewed->front(), object)) {
    return std::unexpected(TransferError::ControlPlaneRejected);
  }
  return std::move(renewed->front());
}

}  // namespace kestrune
