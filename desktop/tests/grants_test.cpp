// Object authorization, the verification report and installation
// completion against the fake store over real TLS.
#include <gtest/gtest.h>

#include "download_api/serialize.h"
#include "support/store_fixture.h"

namespace kestrune {
namespace {

using ojson = nlohmann::ordered_json;
using testing::Endpoint;
using testing::ScriptedAnswer;
using testing::StoreFixture;

const std::string kToken(testing::FakeStore::kDefaultToken);

// A release of 30 distinct objects, resolved.
struct Resolved {
  // Declared before client, so it is destroyed after it; the client, which the fixture made, never
  // outlives the fixture.
  StoreFixture f;
  std::unique_ptr<download_api::HttpDownloadApiClient> client;
  download_api::ResolvedDownload download;

  Resolved() {
    // The tests below count on 30 objects: more than the 25 ids one authorization may carry, and
    // enough for verification in two batches of 25 and 5.
    f.store.publish_files(testing::generate_release_files(30, 30 * 40, 7, 0.0));
    client = f.download_client();
    download = *client->resolve_download(kToken);
    // Drops what the resolution sent, so that the record holds only the requests made by the test
    // itself.
    f.store.clear_requests();
  }
  // The range is half open and not checked: from + count may not exceed the number of objects.
  // ids(3, 25) gives the objects 3 to 27.
  std::vector<std::string> ids(std::size_t from, std::size_t count) const {
    auto all = testing::ids_of(download.objects);
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(from + count)};
  }
};

TEST(Authorization, GrantsFollowTheAnswerAndExpireAMinuteEarly) {
  Resolved r;
  ASSERT_EQ(r.download.objects.size(), 30u);
  const auto ids = r.ids(0, 3);
  // The last argument limits the change to one answer; later calls get what the store really
  // writes. Reversing the transfers shows that the client matches them to the request by id and
  // not by position.
  r.f.store.tamper(
      Endpoint::Authorize, [](ojson& a) { std::reverse(a["transfers"].begin(), a["transfers"].end()); }, 1);
  auto grants = r.client->authorize_objects(kToken, r.download.sessionId, ids);
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& g = (*grants)[i];
    EXPECT_EQ(g.storageObjectId, ids[2 - i]);  // the answer's order
    EXPECT_EQ(g.sha256, r.download.objects[2 - i].sha256);
    EXPECT_EQ(g.sizeBytes, r.download.objects[2 - i].sizeBytes);
    EXPECT_TRUE(g.url.starts_with("https://objects.kestrune.test/objects/" + ids[2 - i]));
    // The clock stands at 1,700,000,000 and the grant lasts 600 seconds; less the 60 held back,
    // that gives 1,700,000,540.
    EXPECT_EQ(g.expiresAt, 1'700'000'540u);
  }

  // A renewal counts on; a long grant lasts 8 hours less a minute.
  r.f.store.set_grant_lifetime(28800);
  // Moving the clock shows that a renewal counts from the time of its own request, not from the
  // first grant: 1,800,000,000 + 28,800 - 60 = 1,800,028,740.
  r.f.clock.set(1'800'000'000);
  auto renewed = r.client->authorize_objects(kToken, r.download.sessionId, {ids[0]});
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ((*renewed)[0].expiresAt, 1'800'028'740u);
  // Only ids[0] has been asked for twice, once in the batch of three and once alone, so its count
  // is 2, one of them a renewal.
  EXPECT_EQ(r.f.store.session(r.download.sessionId)->authorizations.at(ids[0]), 2);
  EXPECT_EQ(r.f.store.grants().back().authorizationCount, 2);

  // 25 ids go in one request; 26 and none are refused before sending.
  EXPECT_TRUE(r.client->authorize_objects(kToken, r.download.sessionId, r.ids(3, 25)).has_value());
  // Taken after the accepted batch of 25, so that an unchanged count below proves that neither
  // refused call reached the store.
  const std::size_t sent = r.f.store.request_count();
  EXPECT_EQ(r.client->authorize_objects(kToken, r.download.sessionId, r.ids(0, 26)).error(),
            ApiError::InvalidResponse);
  EXPECT_EQ(r.client->authorize_objects(kToken, r.download.sessionId, {}).error(), ApiError::InvalidResponse);
  EXPECT_EQ(r.f.store.request_count(), sent);

  // The same id twice can never be answered validly: one exchange, then refused.
  EXPECT_EQ(r.client->authorize_objects(kToken, r.download.sessionId, {ids[1], ids[1]}).error(),
            ApiError::InvalidResponse);
  // The client does not look for duplicates before sending. An answer with two transfers would
  // have to repeat an id, and an answer with one would be too short, so both shapes fail its
  // checks.
  EXPECT_EQ(r.f.store.request_count(), sent + 1);
  EXPECT_TRUE(r.f.store.protocol_violations().empty());
}

TEST(Authorization, TheStoreRefusesRenewalsPastItsLimit) {
  Resolved r;
  // The limit counts all authorizations of an object, the first one included: with 2, one grant
  // and one renewal pass and the third call fails.
  r.f.store.set_authorization_limit(2);
  const auto id = r.ids(0, 1);
  EXPECT_TRUE(r.client->authorize_objects(kToken, r.download.sessionId, id).has_value());
  EXPECT_TRUE(r.client->authorize_objects(kToken, r.download.sessionId, id).has_value());
  // The limit has an error of its own, so a caller can tell it from an answer that broke a rule,
  // which gives InvalidResponse.
  EXPECT_EQ(r.client->authorize_objects(kToken, r.download.sessionId, id).error(), ApiError::RenewalLimit);
  // The refused call is not counted, so the number stays at 2.
  EXPECT_EQ(r.f.store.session(r.download.sessionId)->authorizations.at(id[0]), 2);
}

// Most cases spoil only the first of two transfers. The second stays valid, yet the call must
// return an error and not a shorter list of grants.
TEST(Authorization, EachTransferRuleRefusesTheWholeAnswer) {
  Resolved r;
  const auto ids = r.ids(0, 2);
  // The reference return type is needed: with a plain deduced type the lambda would return a copy,
  // and the edits would never reach the answer.
  auto transfer = [](ojson& a) -> ojson& { return a["transfers"][0]; };
  struct Case {
    std::string name;
    testing::Tamper tamper;
    bool accepted;
  };
  // Order matters here. All cases share one session, so the store's count for both ids rises with
  // each call. Setting renewalCount to 1 breaks the rule only while the count is not 2, so that
  // case must not come second. Lifetimes are also not a simple range: 600 and 28,800 pass in these
  // tests, while 3,600 between them is refused.
  const std::vector<Case> cases = {
      {"as written", [](ojson&) {}, true},
      {"50 authorizations, 49 renewals",
       [&](ojson& a) {
         // 50 is the highest count accepted, and renewalCount must be exactly one less, so both
         // fields are changed together.
         transfer(a)["authorizationCount"] = 50;
         transfer(a)["renewalCount"] = 49;
       },
       true},
      {"an http URL (the transfer refuses it later)",
       [&](ojson& a) { transfer(a)["download"]["url"] = "http://elsewhere.example/x"; }, true},
      {"signed headers",
       [&](ojson& a) {
         // The nested braces build an object with one member, because the inner list is a pair
         // that starts with a string.
         transfer(a)["download"]["headers"] = {{"x-amz-date", "20240101T000000Z"}};
       },
       true},
      {"the download as the array of its values",
       [&](ojson& a) {
         // The two values stand without names, url first and headers second; the client accepts
         // this shape as well as the object.
         ojson d = transfer(a)["download"];
         transfer(a)["download"] = ojson::array({d["url"], d["headers"]});
       },
       true},
      {"no authorization", [&](ojson& a) { transfer(a)["authorizationCount"] = 0; }, false},
      {"51 authorizations",
       [&](ojson& a) {
         // Keeping the difference at one leaves the upper limit as the only rule broken by these
         // two numbers.
         transfer(a)["authorizationCount"] = 51;
         transfer(a)["renewalCount"] = 50;
       },
       false},
      {"renewals not one fewer", [&](ojson& a) { transfer(a)["renewalCount"] = 1; }, false},
      {"a count beyond eight bits", [&](ojson& a) { transfer(a)["authorizationCount"] = 300; }, false},
      {"a lifetime of an hour", [&](ojson& a) { transfer(a)["expiresInSeconds"] = 3600; }, false},
      {"an empty URL", [&](ojson& a) { transfer(a)["download"]["url"] = ""; }, false},
      {"a header value that is no text",
       [&](ojson& a) {
         // This is still an object, {"x": 1}, so the number as a value is what gets refused, not
         // the shape of the headers.
         transfer(a)["download"]["headers"] = {{"x", 1}};
       },
       false},
      {"headers missing", [&](ojson& a) { transfer(a)["download"].erase("headers"); }, false},
      {"a digest in upper case", [&](ojson& a) { transfer(a)["sha256"] = testing::upper(transfer(a)["sha256"]); },
       false},
      {"an id in upper case",
       [&](ojson& a) { transfer(a)["storageObjectId"] = testing::upper(transfer(a)["storageObjectId"]); }, false},
      {"an id not requested",
       [&](ojson& a) { transfer(a)["storageObjectId"] = "9a2f1e4c-3b7d-4e8a-9c1f-2d3e4f5a6b7c"; }, false},
      {"the same id twice",
       [&](ojson& a) { a["transfers"][1]["storageObjectId"] = transfer(a)["storageObjectId"]; }, false},
      {"one transfer fewer", [](ojson& a) { a["transfers"].erase(1); }, false},
      {"one transfer more", [](ojson& a) { a["transfers"].push_back(a["transfers"][1]); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.f.store.tamper(Endpoint::Authorize, c.tamper, 1);
    auto grants = r.client->authorize_objects(kToken, r.download.sessionId, ids);
    // A mismatch ends the whole test here, since going on could read a grant or an error that does
    // not exist.
    ASSERT_EQ(grants.has_value(), c.accepted);
    if (!grants) {
      EXPECT_EQ(grants.error(), ApiError::InvalidResponse);
    }
  }

  // Headers keep the store's names and values; a name given twice keeps its
  // last value.
  const std::string body =
      R"({"transfers":[{"storageObjectId":")" + ids[0] + R"(","sha256":")" + r.download.objects[0].sha256.hex() +
      R"(","sizeBytes":)" + std::to_string(r.download.objects[0].sizeBytes) +
      R"(,"authorizationCount":1,"renewalCount":0,"expiresInSeconds":600,)"
      R"("download":{"url":"https://objects.kestrune.test/o","headers":{"X-Sig":"a","x-date":"d","X-Sig":"b"}}}]})";
  // The body is written as text because a JSON object built in code cannot hold X-Sig twice. It
  // also says authorizationCount 1 although ids[0] was authorized many times above, and it is
  // accepted: the client checks an answer by itself and not against earlier ones.
  r.f.store.script(Endpoint::Authorize, ScriptedAnswer::with(200, body));
  auto grants = r.client->authorize_objects(kToken, r.download.sessionId, {ids[0]});
  ASSERT_TRUE(grants.has_value());
  // X-Sig takes the later value "b" but keeps the place of its first appearance, ahead of x-date.
  // The comparison covers order and letter case too.
  EXPECT_EQ((*grants)[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Sig", "b"}, {"x-date", "d"}}));
}

TEST(Verification, ReportsObjectsAndCompletesTheInstallation) {
  Resolved r;
  const auto refs = testing::refs_of(r.download.objects);
  auto first = r.client->verify_objects(kToken, r.download.sessionId, {refs.begin(), refs.begin() + 25});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, download_api::DownloadStatus::Active);
  // The counters describe the session and not the batch: 25 after the first call, then 30 after a
  // second call that reports only 5.
  EXPECT_EQ(first->verifiedObjects, 25u);
  EXPECT_EQ(first->totalObjects, 30u);

  // Completion before every object is verified: the store says 409.
  EXPECT_EQ(r.client->complete_installation(kToken, r.download.sessionId, r.download.manifestSha256.hex()).error(),
            ApiError::InvalidResponse);

  // The refused completion left the session as it was, so the remaining 5 objects can still be
  // reported.
  auto last = r.client->verify_objects(kToken, r.download.sessionId, {refs.begin() + 25, refs.end()});
  ASSERT_TRUE(last.has_value());
  // The fields are session, status, verified objects and bytes, then total objects and bytes; once
  // all are verified, both pairs are equal.
  EXPECT_EQ(*last, (download_api::DownloadProgress{r.download.sessionId, download_api::DownloadStatus::Transferred,
                                                   30, r.download.totalBytes, 30, r.download.totalBytes}));
  EXPECT_EQ(r.f.store.session(r.download.sessionId)->verified.size(), 30u);

  auto completion = r.client->complete_installation(kToken, r.download.sessionId, r.download.manifestSha256.hex());
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->sessionId, r.download.sessionId);
  EXPECT_EQ(completion->status, download_api::CompletionStatus::Completed);
  // This is 1,700,000,000 seconds after the Unix epoch, the same starting time from which the
  // first grants above expire.
  EXPECT_EQ(completion->installedAt, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(r.f.store.session(r.download.sessionId)->completed);

  // The resolution now reports every object verified.
  auto again = r.client->resolve_download(kToken);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->verifiedObjects, 30u);
  EXPECT_EQ(again->objects[0].state, download_api::ObjectState::Verified);
  EXPECT_TRUE(r.f.store.protocol_violations().empty());

  // The four counters differ so that a swapped pair would show. The text is compared whole, which
  // fixes the member order, and the session id is written exactly as given, braces and capitals
  // included.
  EXPECT_EQ(*json::write(download_api::DownloadProgress{"{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                                        download_api::DownloadStatus::Transferred, 1, 2, 3, 4}),
            R"({"sessionId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","status":"TRANSFERRED","verifiedObjects":1,)"
            R"("verifiedBytes":2,"totalObjects":3,"totalBytes":4})");
}

TEST(Verification, AnswersThatBreakARuleAreRefused) {
  Resolved r;
  const auto refs = testing::refs_of(r.download.objects);
  // This one object is reported again in each verification case and once more in the first full
  // batch, so the test relies on the store accepting repeats.
  const std::vector<ObjectRef> one = {refs[0]};
  struct Case {
    std::string name;
    bool completion;  // tamper the completion instead of the verification
    testing::Tamper tamper;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ACTIVE with every object verified", false,
       [](ojson& a) {
         // The totals themselves are still within bounds; one byte more is refused below. Status
         // and counters are not checked against each other, so ACTIVE with everything verified
         // passes, as does TRANSFERRED with objects still open.
         a["verifiedObjects"] = a["totalObjects"];
         a["verifiedBytes"] = a["totalBytes"];
       },
       true},
      {"TRANSFERRED below the totals", false, [](ojson& a) { a["status"] = "TRANSFERRED"; }, true},
      {"session id in upper case", false, [](ojson& a) { a["sessionId"] = testing::upper(a["sessionId"]); }, false},
      {"status COMPLETED", false, [](ojson& a) { a["status"] = "COMPLETED"; }, false},
      {"status in lower case", false, [](ojson& a) { a["status"] = "active"; }, false},
      {"one byte more verified than exist", false,
       [](ojson& a) { a["verifiedBytes"] = a["totalBytes"].get<std::uint64_t>() + 1; }, false},
      {"a counter with an exponent", false, [](ojson& a) { a["verifiedObjects"] = 1e0; }, false},
      {"installedAt of 40 bytes", true, [](ojson& a) { a["installedAt"] = std::string(40, '9'); }, true},
      {"installedAt of 41 bytes", true, [](ojson& a) { a["installedAt"] = std::string(41, '9'); }, false},
      {"installedAt empty", true, [](ojson& a) { a["installedAt"] = ""; }, false},
      {"status in lower case", true, [](ojson& a) { a["status"] = "completed"; }, false},
      {"another session", true, [](ojson& a) { a["sessionId"] = "9a2f1e4c-3b7d-4e8a-9c1f-2d3e4f5a6b7c"; }, false},
  };
  // Verification cases run first, while the session is still open; the completion cases need the
  // state that the two full batches then create.
  for (const bool completion : {false, true}) {
    if (completion) {
      // Completion needs every object verified.
      ASSERT_TRUE(r.client->verify_objects(kToken, r.download.sessionId, {refs.begin(), refs.begin() + 25}));
      // Neither batch is altered, because the change set by the last verification case was used up
      // by that case's single answer.
      ASSERT_TRUE(r.client->verify_objects(kToken, r.download.sessionId, {refs.begin() + 25, refs.end()}));
    }
    for (const auto& c : cases) {
      if (c.completion != completion) continue;
      SCOPED_TRACE(c.name);
      if (completion) {
        r.f.store.tamper(Endpoint::Complete, c.tamper, 1);
        auto answer = r.client->complete_installation(kToken, r.download.sessionId,
                                                      r.download.manifestSha256.hex());
        EXPECT_EQ(answer.has_value(), c.accepted);
      } else {
        r.f.store.tamper(Endpoint::Verify, c.tamper, 1);
        auto answer = r.client->verify_objects(kToken, r.download.sessionId, one);
        EXPECT_EQ(answer.has_value(), c.accepted);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
