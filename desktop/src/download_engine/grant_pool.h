// Grants and the store access of one transfer job.
//
// `ApiAccess` holds the job's access token behind a mutex, shared by the
// download run, its workers and the grant pool: a token the store refuses is
// renewed once, under the mutex, and the fresh token serves every thread, so
// several threads refused at the same moment cause a single renewal.
//
// The `GrantPool` keeps the grants primed for a group, per object, oldest
// first; every attempt of an object transfer takes one, and an attempt that
// finds none asks the store for a single fresh grant.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "download_api/download_api_client.h"
#include "download_api/records.h"
#include "download_api/session_provider.h"

namespace kestrune {

class ApiAccess {
 public:
  ApiAccess(std::shared_ptr<const DownloadApiClient> apiClient,
            std::shared_ptr<const SessionProvider> sessionProvider, std::string accessToken);

  const DownloadApiClient& apiClient() const { return *apiClient_; }

  // A copy of the current token.
  std::string current_token() const;

  // Calls `call(token)` with the current token; when it fails with
  // Authentication, renews the token once (unless another thread already
  // replaced the refused one) and calls once more with the token then
  // current. A failed renewal is returned without a second call.
  template <typename T, typename Call>
  std::expected<T, ApiError> call_with_renewal(Call&& call) {
    const std::string refused = current_token();
    auto first = call(std::string_view(refused));
    if (first || first.error() != ApiError::Authentication) return first;
    auto fresh = renew_after_refusal(refused);
    if (!fresh) return std::unexpected(fresh.error());
    return call(std::string_view(*fresh));
  }

 private:
  std::expected<std::string, ApiError> renew_after_refusal(const std::string& refused);

  std::shared_ptr<const DownloadApiClient> apiClient_;
  std::shared_ptr<const SessionProvider> sessionProvider_;
  mutable std::mutex tokenMutex_;
  std::string accessToken_;
};

// `authorize_objects` for 1 to 25 ids under the one-renewal rule.
std::expected<std::vector<DownloadGrant>, ApiError> request_grant_batch(
    ApiAccess& access, std::string_view sessionId, const std::vector<std::string>& storageObjectIds);

// `verify_objects` under the same rule.
std::expected<DownloadProgress, ApiError> verify_objects_with_renewal(
    ApiAccess& access, std::string_view sessionId, const std::vector<ObjectRef>& objects);

// A source of grants with one operation, as the object transfer sees it.
class GrantSource {
 public:
  virtual ~GrantSource() = default;
  virtual std::expected<DownloadGrant, TransferError> take_download_grant(
      const ObjectRef& object) = 0;
};

class GrantPool final : public GrantSource {
 public:
  GrantPool(std::string sessionId, std::shared_ptr<ApiAccess> access);

  // The oldest primed grant of the object, or else one fresh grant from the
  // store: RenewalLimit becomes GrantRenewalLimit, any other failure (or an
  // answer that is not exactly one grant for this id, digest and size)
  // ControlPlaneRejected.
  std::expected<DownloadGrant, TransferError> take_download_grant(const ObjectRef& object) override;

  // Appends a primed grant to the back of its object's queue.
  void put(DownloadGrant grant);

  const std::string& sessionId() const { return sessionId_; }
  ApiAccess& access() const { return *access_; }

 private:
  std::string sessionId_;
  std::shared_ptr<ApiAccess> access_;
  std::mutex mutex_;
  std::map<std::string, std::deque<DownloadGrant>> grants_;
};

// True when the grant is for exactly this object (size, id, digest).
bool grant_matches(const DownloadGrant& grant, const ObjectRef& object);

}  // namespace kestrune
