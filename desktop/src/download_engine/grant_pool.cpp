/*
 * Queues primed grants under their object's id and hands them out oldest first; when none waits,
 * the store is asked for one and its answer checked. The mutex guards the queues and is released
 * before the store call, so a slow answer holds up no other taker.
 */
#include "download_engine/grant_pool.h"

namespace kestrune::download_engine {

bool grant_matches(const download_api::DownloadGrant& grant, const ObjectRef& object) {
  // Compares only the ObjectRef base, so the grant's URL, headers and expiry play no part.
  return static_cast<const ObjectRef&>(grant) == object;
}

GrantPool::GrantPool(SessionId sessionId, std::shared_ptr<download_api::StoreSession> store)
    : sessionId_(std::move(sessionId)), store_(std::move(store)) {}

void GrantPool::put(download_api::DownloadGrant grant) {
  std::lock_guard lock(mutex_);
  // Copied first, since the grant is moved from on the next line.
  const ObjectId id = grant.storageObjectId;
  grants_[id].push_back(std::move(grant));
}

std::expected<download_api::DownloadGrant, TransferError> GrantPool::take_download_grant(const ObjectRef& object) {
  {
    std::lock_guard lock(mutex_);
    const auto it = grants_.find(object.storageObjectId);
    if (it != grants_.end()) {
      download_api::DownloadGrant grant = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) grants_.erase(it);
      return grant;
    }
  }
  auto renewed = store_->authorize_objects(sessionId_.text(), {object.storageObjectId.str()});
  if (!renewed) {
    return std::unexpected(renewed.error() == ApiError::RenewalLimit ? TransferError::GrantRenewalLimit
                                                                     : TransferError::ControlPlaneRejected);
  }
  // The size test comes first, as front() needs an element.
  if (renewed->size() != 1 || !grant_matches(renewed->front(), object)) {
    return std::unexpected(TransferError::ControlPlaneRejected);
  }
  return std::move(renewed->front());
}

}  // namespace kestrune::download_engine
