// Grants of one download run.
//
// The `GrantPool` keeps the grants primed for a group, per object, oldest
// first; every attempt of an object transfer takes one, and an attempt that
// finds none asks the store for a single fresh grant through the job's store
// session.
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
#include "common/ids.h"
#include "download_api/records.h"
#include "download_api/store_session.h"

namespace kestrune::download_engine {

// A source of grants with one operation, as the object transfer sees it.
class GrantSource {
 public:
  virtual ~GrantSource() = default;
  virtual std::expected<download_api::DownloadGrant, TransferError> take_download_grant(
      const ObjectRef& object) = 0;
};

class GrantPool final : public GrantSource {
 public:
  GrantPool(SessionId sessionId, std::shared_ptr<download_api::StoreSession> store);

  // The oldest primed grant of the object, or else one fresh grant from the
  // store: RenewalLimit becomes GrantRenewalLimit, any other failure (or an
  // answer that is not exactly one grant for this id, digest and size)
  // ControlPlaneRejected.
  std::expected<download_api::DownloadGrant, TransferError> take_download_grant(const ObjectRef& object) override;

  // Appends a primed grant to the back of its object's queue.
  void put(download_api::DownloadGrant grant);

  const SessionId& sessionId() const { return sessionId_; }
  download_api::StoreSession& store() const { return *store_; }

 private:
  SessionId sessionId_;
  std::shared_ptr<download_api::StoreSession> store_;
  std::mutex mutex_;
  // Only objects with a grant waiting: a queue goes with its last grant,
  // since an empty one still holds a block of its own and a run of
  // thousands of objects would keep one for each object it has fetched.
  std::map<ObjectId, std::deque<download_api::DownloadGrant>> grants_;
};

// True when the grant is for exactly this object (size, id, digest).
bool grant_matches(const download_api::DownloadGrant& grant, const ObjectRef& object);

}  // namespace kestrune::download_engine
