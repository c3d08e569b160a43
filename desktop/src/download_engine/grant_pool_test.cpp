/*
 * Tests GrantPool, and the StoreSession it asks, against a fake store. Through the fake the tests
 * revoke tokens, make calls fail or alter grants, then compare the results with the counts of
 * authorize calls and token renewals, which show how often the store and the session provider were
 * really asked.
 */
#include "download_engine/grant_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_download_api.h"
#include "support/test_time.h"
#include "support/typed_values.h"

namespace kestrune::download_engine {
namespace {

// Signs nothing: these tests never fetch.
class PaperHost final : public testing::ObjectHost {
 public:
  void put_object(const std::string&, std::string) override {}
  testing::IssuedGrant issue_grant(const std::string& id, std::uint64_t) override {
    return {"https://objects-1.kestrune.test/objects/" + id, {}};
  }
};

class GrantPoolTest : public ::testing::Test {
 protected:
  ObjectRef request(const std::string& id) const {
    const auto resolution = api->resolution();
    for (const auto& o : resolution.objects) {
      if (o.storageObjectId == id) return o;
    }
    // ADD_FAILURE marks the test as failed without stopping it, so an empty object is still
    // returned.
    ADD_FAILURE() << "unknown object";
    return {};
  }

  // Each later member is built from earlier ones (api from host and clock, provider from api,
  // store from both, pool from store), so the order of declaration matters.
  PaperHost host;
  testing::ManualClock clock;
  std::shared_ptr<testing::FakeDownloadApi> api = std::make_shared<testing::FakeDownloadApi>(host, clock);
  std::shared_ptr<testing::FakeSessionProvider> provider = std::make_shared<testing::FakeSessionProvider>(*api);
  std::shared_ptr<download_api::StoreSession> store = std::make_shared<download_api::StoreSession>(provider, api);
  GrantPool pool{testing::session_id(api->session_id()), store};
};

TEST_F(GrantPoolTest, PrimedGrantsServeFirstAttemptsThenOneIdIsRenewed) {
  const std::vector<std::string> ids = {api->add_object("a"), api->add_object("bb"), api->add_object("ccc")};
  auto primed = store->authorize_objects(api->session_id(), ids);
  ASSERT_TRUE(primed.has_value());
  for (auto& grant : *primed) pool.put(std::move(grant));
  // One take for each id empties the three queues; the count of calls stays at the one that primed
  // them.
  for (const auto& id : ids) ASSERT_TRUE(pool.take_download_grant(request(id)).has_value());
  EXPECT_EQ(api->authorize_calls().size(), 1u);

  // Nothing waits for ids[1] any more, so the pool asks the store for that id alone.
  auto renewed = pool.take_download_grant(request(ids[1]));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->storageObjectId, ids[1]);
  ASSERT_EQ(api->authorize_calls().size(), 2u);
  EXPECT_EQ(api->authorize_calls()[1], std::vector<std::string>{ids[1]});
}

TEST_F(GrantPoolTest, RenewalFailuresBecomeTransferErrors) {
  const std::string id = api->add_object("payload");
  api->fail_authorizations(ApiError::RenewalLimit);
  EXPECT_EQ(pool.take_download_grant(request(id)), std::unexpected(TransferError::GrantRenewalLimit));
  api->fail_authorizations(ApiError::Unavailable);
  EXPECT_EQ(pool.take_download_grant(request(id)), std::unexpected(TransferError::ControlPlaneRejected));
  // A grant whose size is one byte off no longer equals the requested object, and the pool reports
  // that as ControlPlaneRejected too.
  api->rewrite_grants([](download_api::DownloadGrant& g) { g.sizeBytes += 1; });
  EXPECT_EQ(pool.take_download_grant(request(id)), std::unexpected(TransferError::ControlPlaneRejected));
}

TEST_F(GrantPoolTest, ARefusedTokenIsRenewedOnceAndRefusedAgainIsFinal) {
  const std::string id = api->add_object("payload");
  api->revoke_token();
  auto grants = store->authorize_objects(api->session_id(), {id});
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(provider->renewals(), 1);
  EXPECT_EQ(store->token(), api->accepted_token());

  api->refuse_every_token(true);
  auto refused = store->authorize_objects(api->session_id(), {id});
  EXPECT_EQ(refused, std::unexpected(ApiError::Authentication));
  // One more than before: after the second refusal the session gives up instead of renewing again.
  EXPECT_EQ(provider->renewals(), 2);
  // The pool gives only RenewalLimit an error of its own; Authentication falls under
  // ControlPlaneRejected.
  EXPECT_EQ(pool.take_download_grant(request(id)), std::unexpected(TransferError::ControlPlaneRejected));

  // A failed renewal is the answer; the store is not asked again.
  provider->fail_renewals(ApiError::Unavailable);
  const auto calls = api->authorize_calls().size();
  EXPECT_EQ(store->authorize_objects(api->session_id(), {id}), std::unexpected(ApiError::Unavailable));
  EXPECT_EQ(api->authorize_calls().size(), calls + 1);
}

TEST_F(GrantPoolTest, ThreadsRefusedTogetherShareOneRenewal) {
  const std::string id = api->add_object("payload");
  api->revoke_token();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (store->authorize_objects(api->session_id(), {id})) ++ok;
    });
  }
  // The threads hold references to locals of this test, so they are joined before the counts are
  // read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(provider->renewals(), 1);

  api->revoke_token();
  // verify_objects gets past a revoked token in the same way; 7 is the length of "payload".
  auto progress = store->verify_objects(api->session_id(),
                                        {{testing::object_id(id), api->resolution().objects[0].sha256, 7}});
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->status, download_api::DownloadStatus::Transferred);
  EXPECT_EQ(provider->renewals(), 2);
}

}  // namespace
}  // namespace kestrune::download_engine
