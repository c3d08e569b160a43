// The download API client against the fake store over real TLS: what each
// operation sends, the order of its checks, and how refused answers map to
// errors.
#include "download_api/http_download_api_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "download_api/api_clients.h"
#include "download_api/api_common.h"
#include "support/store_fixture.h"
#include "support/typed_values.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::IdStyle;
using testing::ScriptedAnswer;
using testing::StoreFixture;

// The fake store's default access token. Tests that register no tokens of their own send this one.
const std::string kToken(testing::FakeStore::kDefaultToken);
// Both ids are version 4 UUIDs, as the third groups "469f" and "40de" show by their leading 4.
// They have to pass the client's own argument checks, which refuse a version 1 id before anything
// is sent.
const std::string kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kObjectId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Sixty-four lower-case hex digits, the form the client accepts for a SHA-256 digest. The same
// length in upper case is refused.
const std::string kSha(64, 'c');

// Gives a session id the form it has in a request path. Braces are the one thing escaped here, so
// "{AB}" becomes "%7BAB%7D", while the hyphens and colons of the other id styles stay as they are.
// Bodies and comparisons use the id unescaped.
std::string encoded_path_segment(std::string id) {
  std::string out;
  for (const char c : id) {
    if (c == '{') {
      out += "%7B";
    } else if (c == '}') {
      out += "%7D";
    } else {
      out += c;
    }
  }
  return out;
}

// One download operation called with arguments that pass its own checks.
struct Op {
  // Goes into traces and failure messages to tell the operations apart.
  const char* name;
  // The store endpoint this operation calls. An answer scripted there reaches this operation and
  // none of the other five.
  Endpoint endpoint;
  // True where a code in the body of a refused answer can outrank the HTTP status. It picks the
  // expected error column in the mapping test.
  bool reads_error_envelope;
  // Hands back just the error, so that operations with different result types share one signature.
  // The token is left to the caller; the other arguments are fixed in download_ops.
  std::function<std::optional<ApiError>(const download_api::DownloadApiClient&, std::string_view token)> call;
};

using testing::error_of;

// The table is built afresh on each call and names six distinct endpoints. Its size also serves as
// the expected request count in the mapping test, so a new operation added here is counted there
// without further change.
std::vector<Op> download_ops() {
  return {
      {"resolve_download", Endpoint::Resolve, true,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(c.resolve_download(t));
       }},
      {"resolve_update_download", Endpoint::ResolveUpdate, false,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(c.resolve_update_download(t, kObjectId, kSha));
       }},
      {"resolve_upgrade_download", Endpoint::ResolveUpgrade, false,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(c.resolve_upgrade_download(t, kObjectId, kSha));
       }},
      {"authorize_objects", Endpoint::Authorize, true,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(c.authorize_objects(t, kSessionId, {kObjectId}));
       }},
      {"verify_objects", Endpoint::Verify, false,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(
             c.verify_objects(t, kSessionId, {ObjectRef{testing::object_id(kObjectId), testing::digest(kSha), 1}}));
       }},
      {"complete_installation", Endpoint::Complete, false,
       [](const download_api::DownloadApiClient& c, std::string_view t) {
         return error_of(c.complete_installation(t, kSessionId, kSha));
       }},
  };
}

// Walks one download from resolution to completion, then asks for an update and an upgrade, and
// compares the recorded requests with literal targets and bodies. The calls depend on each other:
// the session id, object ids and manifest digest used later come out of the first answer.
TEST(DownloadApiClient, SendsEachOperationAsSpecified) {
  // The session id returns to the store inside the path, and the client must keep its spelling.
  // Running the flow in three spellings shows that nothing is normalised on the way.
  for (const IdStyle style : {IdStyle::Hyphenated, IdStyle::BracedUpper, IdStyle::Urn}) {
    SCOPED_TRACE(static_cast<int>(style));
    // A fresh fixture per style, because the test reads the first session by index and expects
    // exactly six requests.
    StoreFixture f;
    f.store.set_id_style(style);
    const auto& v1 = f.store.publish_files(testing::small_release_files(), testing::release_options("", "1.0.0"));
    // Published into v1's edition as a newer version. That makes v2 the update offered to an
    // installation of v1 further down.
    const auto& v2 = f.store.publish_files(testing::small_release_files("v2"),
                                           testing::release_options(v1.editionId, "1.1.0"));
    auto client = f.download_client();
    ASSERT_TRUE(client);

    // Has to come first, since it opens the session that the next three calls refer to.
    auto resolved = client->resolve_download(kToken);
    ASSERT_TRUE(resolved.has_value());
    const std::string sid = resolved->sessionId.str();
    EXPECT_EQ(sid, f.store.sessions().at(0).id);  // the text as issued
    auto grants = client->authorize_objects(kToken, sid, testing::ids_of(resolved->objects));
    ASSERT_TRUE(grants.has_value());
    auto progress = client->verify_objects(kToken, sid, testing::refs_of(resolved->objects));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->sessionId, sid);
    // Every object of the resolution was handed in, so the session has reached Transferred, and
    // completing the installation is the next step.
    EXPECT_EQ(progress->status, download_api::DownloadStatus::Transferred);
    auto completion = client->complete_installation(kToken, sid, resolved->manifestSha256.hex());
    ASSERT_TRUE(completion.has_value());
    EXPECT_TRUE(f.store.session(sid)->completed);
    auto update = client->resolve_update_download(kToken, v1.id, v1.manifest.sha256);
    ASSERT_TRUE(update.has_value());
    // std::get throws if the answer holds another alternative, such as UpToDate, and the test then
    // fails at this point.
    EXPECT_EQ(std::get<download_api::AvailableResolution>(*update).download.releaseId, v2.id);
    auto upgrade = client->resolve_upgrade_download(kToken, v1.id, v1.manifest.sha256);
    ASSERT_FALSE(upgrade.has_value());  // no upgrade is offered: 403
    EXPECT_EQ(upgrade.error(), ApiError::Entitlement);

    // Taken after the last call. The refused upgrade is in it too, because its 403 came from the
    // store and not from a check in the client.
    const auto requests = f.store.requests();
    // Stops the test here on a wrong count, since the loop below indexes the requests by position.
    ASSERT_EQ(requests.size(), 6u);
    const std::string base = "/api/v1/downloads/";
    const std::string sid_path = base + encoded_path_segment(sid);
    // The ids must appear in the order of the resolution's objects, and there must be exactly
    // three. A change to small_release_files that alters the number of stored objects has to be
    // followed here.
    const std::string ids = R"(")" + resolved->objects[0].storageObjectId.str() + R"(",")" +
                            resolved->objects[1].storageObjectId.str() + R"(",")" +
                            resolved->objects[2].storageObjectId.str() + R"(")";
    // An empty content_type means that the header must be absent, not that its value is empty.
    struct Expected {
      std::string target;
      std::optional<std::string> content_type;
      std::string body;
    };
    // Listed in the order of the calls above, because entry i is compared with request i. The
    // verification body is produced by json::write, so that entry checks which references are
    // sent; the other bodies are spelled out and pin the JSON text as well.
    const std::vector<Expected> expected = {
        {"/api/v1/downloads/resolve", std::nullopt, ""},
        {sid_path + "/authorizations", "application/json", R"({"storageObjectIds":[)" + ids + "]}"},
        {sid_path + "/verifications", "application/json",
         *json::write(download_api::VerificationRequest{testing::refs_of(resolved->objects)})},
        {sid_path + "/installations/complete", "application/json",
         R"({"manifestSha256":")" + resolved->manifestSha256.hex() + R"("})"},
        {"/api/v1/downloads/updates/resolve", "application/json",
         R"({"installedReleaseId":")" + v1.id + R"(","installedManifestSha256":")" + v1.manifest.sha256 + R"("})"},
        {"/api/v1/upgrades/download/resolve", "application/json",
         R"({"installedReleaseId":")" + v1.id + R"(","installedManifestSha256":")" + v1.manifest.sha256 + R"("})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].target);
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, expected[i].target);
      EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + kToken);
      EXPECT_EQ(requests[i].header("Content-Type"), expected[i].content_type);
      EXPECT_EQ(requests[i].body, expected[i].body);
      EXPECT_FALSE(requests[i].header("User-Agent").has_value());
    }
    // The streamed element is evaluated only when the expectation fails, so index 0 is not read
    // from an empty list.
    EXPECT_TRUE(f.store.protocol_violations().empty()) << f.store.protocol_violations()[0];
  }
}

// Covers how a base URL is normalised, which ones are refused, and which error wins when URL and
// key are both bad. The same bad inputs then go through build_api_clients, which must report the
// matching error code.
TEST(DownloadApiClient, ConstructionChecksTheBaseUrlFirstThenTheKey) {
  StoreFixture f;
  const std::string key = f.store.manifest_public_key_pem();
  struct Case {
    std::string base;
    // When false, the text "not a key" is passed in place of the store's PEM key.
    bool key_ok;
    std::optional<std::string> endpoint;  // the resolve URL, or none when construction fails
    // Read only when construction is expected to fail. The default suits a bad URL; the case with
    // a good URL and a bad key overrides it.
    ApiError error = ApiError::Unavailable;
  };
  const std::vector<Case> cases = {
      {"https://api.kestrune.test/api/v1", true, "https://api.kestrune.test/api/v1/downloads/resolve"},
      {"https://api.kestrune.test/api/v1/", true, "https://api.kestrune.test/api/v1/downloads/resolve"},
      {"https://api.kestrune.test/api/v1///", true, "https://api.kestrune.test/api/v1/downloads/resolve"},
      {"https://api.kestrune.test", true, "https://api.kestrune.test/downloads/resolve"},
      {"  HTTPS://API.Kestrune.test:443/api/v1 ", true, "https://api.kestrune.test/api/v1/downloads/resolve"},
      {"http://api.kestrune.test/api/v1", true, std::nullopt},
      {"https://user@api.kestrune.test/api/v1", true, std::nullopt},
      {"https://:secret@api.kestrune.test/api/v1", true, std::nullopt},
      {"https://api.kestrune.test/api/v1?x=1", true, std::nullopt},
      {"https://api.kestrune.test/api/v1#top", true, std::nullopt},
      {"api.kestrune.test/api/v1", true, std::nullopt},
      {"ftp://api.kestrune.test/", false, std::nullopt},  // both bad: the URL is reported
      {"https://api.kestrune.test/api/v1", false, std::nullopt, ApiError::ManifestPublicKeyInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = download_api::new_download_api_client(c.base, c.key_ok ? key : "not a key", f.download_config(),
                                                        f.env);
    // Fatal on a mismatch, because both branches below rely on it: one dereferences the expected
    // endpoint, the other reads the error.
    ASSERT_EQ(client.has_value(), c.endpoint.has_value());
    if (client) {
      EXPECT_EQ(download_api::join_download_endpoint((*client)->base_url(), "downloads/resolve")->href(),
                *c.endpoint);
    } else {
      EXPECT_EQ(client.error(), c.error);
      auto built = download_api::build_api_clients(c.base, c.key_ok ? key : "not a key",
                                                   f.store.transport_options(), f.env);
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), api_error_code(c.error));
    }
  }
  // The counterpart to the failures above: with good input, one call yields both clients.
  auto built = download_api::build_api_clients(f.store.base_url(), key, f.store.transport_options(), f.env);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->download && built->upgrade);
}

// Proves the order by giving calls two things wrong at once and looking at which error comes back.
// The request count then shows whether anything left the client.
TEST(DownloadApiClient, ChecksArgumentsThenTokenThenSends) {
  StoreFixture f;
  // One byte over the longest token the client will send; the next constant sits exactly on the
  // limit.
  const std::string long_token(4097, 't');
  const std::string longest_token(4096, 't');
  f.store.set_access_tokens({longest_token});
  auto client = f.download_client();

  // Arguments that fail their own checks win over a missing token.
  const std::vector<std::pair<const char*, std::function<std::optional<ApiError>(std::string_view)>>>
      bad_arguments = {
          {"update: release id of version 1",
           [&](std::string_view t) {
             return error_of(client->resolve_update_download(t, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", kSha));
           }},
          {"update: upper-case digest",
           [&](std::string_view t) {
             // Right length and valid hex digits, so the upper case is what gets it refused.
             return error_of(client->resolve_update_download(t, kObjectId, std::string(64, 'C')));
           }},
          {"upgrade: short digest",
           [&](std::string_view t) { return error_of(client->resolve_upgrade_download(t, kObjectId, "abc")); }},
          {"authorize: session of version 1",
           [&](std::string_view t) {
             return error_of(client->authorize_objects(t, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", {kObjectId}));
           }},
          {"authorize: no ids",
           [&](std::string_view t) { return error_of(client->authorize_objects(t, kSessionId, {})); }},
          {"authorize: 26 ids",
           [&](std::string_view t) {
             return error_of(client->authorize_objects(t, kSessionId, std::vector<std::string>(26, kObjectId)));
           }},
          {"authorize: an id that is no UUID",
           [&](std::string_view t) {
             // The good id comes first, so a check that looked at the first entry alone would miss
             // the bad one.
             return error_of(client->authorize_objects(t, kSessionId, {kObjectId, "x"}));
           }},
          {"verify: no objects",
           [&](std::string_view t) { return error_of(client->verify_objects(t, kSessionId, {})); }},
          {"verify: 26 objects",
           [&](std::string_view t) {
             return error_of(client->verify_objects(
                 t, kSessionId,
                 std::vector<ObjectRef>(26, ObjectRef{testing::object_id(kObjectId), testing::digest(kSha), 1})));
           }},
          {"complete: upper-case digest",
           [&](std::string_view t) {
             return error_of(client->complete_installation(t, kSessionId, std::string(64, 'A')));
           }},
      };
  for (const auto& [name, call] : bad_arguments) {
    SCOPED_TRACE(name);
    // Either token would give Authentication if it were looked at first. InvalidResponse therefore
    // shows that the arguments were checked before it.
    EXPECT_EQ(call(""), ApiError::InvalidResponse);
    EXPECT_EQ(call(long_token), ApiError::InvalidResponse);
  }
  EXPECT_EQ(f.store.request_count(), 0u);

  for (const auto& op : download_ops()) {
    SCOPED_TRACE(op.name);
    // The previous operation's longest-token call did reach the store and would otherwise be
    // counted here.
    f.store.clear_requests();
    EXPECT_EQ(op.call(*client, ""), ApiError::Authentication);
    EXPECT_EQ(op.call(*client, long_token), ApiError::Authentication);
    // This token passes the length check, but a line feed cannot stand in a header value. The
    // request fails before it is sent and is reported as Unavailable, not as an authentication
    // error.
    EXPECT_EQ(op.call(*client, "line\nfeed"), ApiError::Unavailable);
    EXPECT_EQ(f.store.request_count(), 0u);
    // 4,096 bytes go out (the store then answers as it sees fit).
    op.call(*client, longest_token);
    ASSERT_EQ(f.store.request_count(), 1u);
    EXPECT_EQ(f.store.requests()[0].header("Authorization"), "Bearer " + longest_token);
  }
}

// By status alone, 401 is Authentication, 403 Entitlement, 429 RenewalLimit and 5xx Unavailable,
// while other refusals are InvalidResponse. For the two operations that read the envelope, a
// recognised code comes before the status: a 401 carrying DOWNLOAD_RELEASE_UNAVAILABLE is
// ReleaseUnavailable for them and Authentication for the other four.
TEST(DownloadApiClient, MapsRefusedAndUnreadableAnswers) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    ApiError with_envelope;  // resolve_download and authorize_objects
    ApiError by_status;      // the other four
  };
  // A code counts only when it matches exactly, as a string that occurs once. Lower case, a
  // leading space, a number or a repeated member make the client fall back to the status, so a
  // padded code on a 500 still gives Unavailable.
  const std::vector<Case> cases = {
      {"401", ScriptedAnswer::with(401, R"({"code":null})"), ApiError::Authentication, ApiError::Authentication},
      {"401 with a release code", ScriptedAnswer::with(401, R"({"code":"DOWNLOAD_RELEASE_UNAVAILABLE"})"),
       ApiError::ReleaseUnavailable, ApiError::Authentication},
      {"403", ScriptedAnswer::with(403), ApiError::Entitlement, ApiError::Entitlement},
      {"429", ScriptedAnswer::with(429), ApiError::RenewalLimit, ApiError::RenewalLimit},
      {"409 with a renewal code", ScriptedAnswer::with(409, R"({"code":"DOWNLOAD_RENEWAL_LIMIT_REACHED"})"),
       ApiError::RenewalLimit, ApiError::InvalidResponse},
      {"503 with an entitlement code among other members",
       ScriptedAnswer::with(503, R"({"detail":[{"a":[1,{"b":[]}]}],"code":"DOWNLOAD_ENTITLEMENT_UNAVAILABLE"})"),
       ApiError::Entitlement, ApiError::Unavailable},
      {"500 with HTML", ScriptedAnswer::with(500, "<html>oops</html>"), ApiError::Unavailable,
       ApiError::Unavailable},
      {"500 empty", ScriptedAnswer::with(500, ""), ApiError::Unavailable, ApiError::Unavailable},
      {"500 with a lower-case code", ScriptedAnswer::with(500, R"({"code":"download_release_unavailable"})"),
       ApiError::Unavailable, ApiError::Unavailable},
      {"500 with a padded code", ScriptedAnswer::with(500, R"({"code":" DOWNLOAD_RELEASE_UNAVAILABLE"})"),
       ApiError::Unavailable, ApiError::Unavailable},
      {"599", ScriptedAnswer::with(599), ApiError::Unavailable, ApiError::Unavailable},
      {"404", ScriptedAnswer::with(404, R"({"code":"NOT_FOUND"})"), ApiError::InvalidResponse,
       ApiError::InvalidResponse},
      {"400 with the code twice",
       ScriptedAnswer::with(400,
                            R"({"code":"DOWNLOAD_RELEASE_UNAVAILABLE","code":"DOWNLOAD_RELEASE_UNAVAILABLE"})"),
       ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"400 with a numeric code", ScriptedAnswer::with(400, R"({"code":7})"), ApiError::InvalidResponse,
       ApiError::InvalidResponse},
      {"redirect to https", ScriptedAnswer::with(302).header("Location", "https://api.kestrune.test/api/v1/x"),
       ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"redirect to http", ScriptedAnswer::with(307).header("Location", "http://api.kestrune.test/api/v1/x"),
       ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"200 whose body stalls", ScriptedAnswer::with(200, std::string(64, ' ') + "{}").stalled(),
       ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"200 whose body is over the cap", ScriptedAnswer::with(200, std::string(5000, ' ') + "{}"),
       ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"200 not JSON", ScriptedAnswer::with(200, "not json"), ApiError::InvalidResponse, ApiError::InvalidResponse},
      {"head too late", ScriptedAnswer::with(200, "{}").delayed(30s), ApiError::Unavailable, ApiError::Unavailable},
  };
  StoreFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.clear_scripts();  // a request cut off before it reached the store leaves its script behind
    // The timeouts depend on the scripted answer, so every case needs its own configuration and
    // client.
    auto config = f.download_config(StoreFixture::timeouts_for(c.answer));
    // The oversized answer has 5,000 spaces plus "{}", 5,002 bytes, and goes over this cap. The
    // stalling one has 66 bytes, so it fails for its missing end and not for its size.
    config.max_body_bytes = 4096;
    auto client = download_api::new_download_api_client(f.store.base_url(), f.store.manifest_public_key_pem(),
                                                        config, f.env);
    ASSERT_TRUE(client.has_value());
    f.store.clear_requests();
    // The six operations run at once on one client, each scripted on its
    // own endpoint.
    std::vector<std::thread> threads;
    for (const auto& op : download_ops()) {
      // Scripted before the thread starts, so the answer is in place when the request arrives.
      f.store.script(op.endpoint, c.answer);
      // op is copied because the loop variable is gone before the thread finishes. The rest is
      // captured by reference and outlives the join below. The name is added to the message
      // because a SCOPED_TRACE applies to its own thread and would not show up here.
      threads.emplace_back([&, op] {
        EXPECT_EQ(op.call(**client, kToken), op.reads_error_envelope ? c.with_envelope : c.by_status) << op.name;
      });
    }
    // Joined before the requests are counted, and before the client and case that the threads
    // refer to go away.
    for (auto& t : threads) t.join();
    // One request each: no retry, no redirect followed. A client that gives
    // up waiting may do so before its request has reached the store.
    if (c.answer.delay.count() == 0) {
      EXPECT_EQ(f.store.request_count(), download_ops().size());
    } else {
      EXPECT_LE(f.store.request_count(), download_ops().size());
    }
  }
}

// An update answer is read while it arrives; what the exchange says still
// decides. Here the answer's value arrives whole, the parse of it succeeds,
// and the body then breaks off inside the white space after it.
TEST(DownloadApiClient, UpdateAnswerCountsOnlyWhenItsBodyArrivedWhole) {
  StoreFixture f;
  const auto& v1 = f.store.publish_files(testing::small_release_files(), testing::release_options("", "1.0.0"));
  // White space after the value is valid JSON, so the whole body must be accepted despite its
  // 300,000 trailing spaces. The padding leaves much of the body still to come once the value
  // itself is complete.
  const std::string body = R"({"status":"UP_TO_DATE","release":{"id":")" + v1.id + R"(","editionId":")" +
                           v1.editionId + R"(","version":"1.0.0"}})" + std::string(300'000, ' ');
  // The same body is used both times. The first pass shows that it is acceptable, so the error in
  // the second can only come from the break.
  for (const bool breaks_off : {false, true}) {
    SCOPED_TRACE(breaks_off ? "breaks off" : "whole");
    ScriptedAnswer answer = ScriptedAnswer::with(200, body);
    // Changes the answer in place, so the returned value is not needed.
    if (breaks_off) answer.stalled();
    f.store.script(Endpoint::ResolveUpdate, answer);
    auto client = download_api::new_download_api_client(f.store.base_url(), f.store.manifest_public_key_pem(),
                                                        f.download_config(StoreFixture::timeouts_for(answer)),
                                                        f.env);
    ASSERT_TRUE(client.has_value());
    auto update = (*client)->resolve_update_download(kToken, v1.id, v1.manifest.sha256);
    if (breaks_off) {
      ASSERT_FALSE(update.has_value());
      // The parsed value is dropped: a body that did not arrive whole is an invalid response,
      // whatever its beginning said.
      EXPECT_EQ(update.error(), ApiError::InvalidResponse);
    } else {
      ASSERT_TRUE(update.has_value());
      EXPECT_EQ(std::get<download_api::UpToDate>(*update).release.version, "1.0.0");
    }
  }
}

TEST(DownloadApiClient, RefusesAServerOutsideTheTrustedRoots) {
  StoreFixture f;
  f.store.publish_files(testing::small_release_files());
  auto config = f.download_config();
  // Takes away the extra root the fixture supplies for the store's certificate, leaving the client
  // no reason to accept it.
  config.transport.extra_roots_pem.clear();
  auto client = download_api::new_download_api_client(f.store.base_url(), f.store.manifest_public_key_pem(), config,
                                                      f.env);
  ASSERT_TRUE(client.has_value());
  // A failed TLS handshake counts as a failure to send, hence Unavailable and a send-error line.
  // No HTTP request comes about, so the store records none.
  EXPECT_EQ((*client)->resolve_download(kToken).error(), ApiError::Unavailable);
  EXPECT_TRUE(f.env.has_line_starting("DEBUG_RESOLVE_SEND_ERROR: "));
  EXPECT_EQ(f.store.request_count(), 0u);

  // Another CA's certificate is refused just the same.
  testing::TestCertificateAuthority stranger("Stranger CA");
  // Now an extra root is present but did not issue the store's certificate. This shows that the
  // chain is checked against the given roots, and not merely that some root is configured.
  config.transport.extra_roots_pem = stranger.certificate_pem();
  auto other = download_api::new_download_api_client(f.store.base_url(), f.store.manifest_public_key_pem(), config,
                                                     f.env);
  EXPECT_EQ((*other)->resolve_download(kToken).error(), ApiError::Unavailable);
  EXPECT_EQ(f.store.request_count(), 0u);
}

// Pins the trail of lines that resolve_download leaves in the environment. It ends at the step
// that failed, so the last line tells how far a resolution got.
TEST(DownloadApiClient, ResolutionWritesItsDiagnosticLines) {
  StoreFixture f;
  f.store.publish_files(testing::small_release_files());

  struct Case {
    const char* name;
    // When empty, nothing is scripted and the store answers from the published release.
    std::optional<ScriptedAnswer> answer;
    // When empty, the resolution is expected to succeed.
    std::optional<ApiError> error;
    std::vector<std::string> lines;  // prefixes, in order
  };
  // A refused status writes the status line alone, and a body length appears once the body has
  // been read in full. The length is that of the decoded text: the invalid UTF-8 case sends 9
  // bytes, and its one bad byte becomes the three-byte replacement character, which gives 11.
  const std::vector<Case> cases = {
      {"success",
       std::nullopt,
       std::nullopt,
       {"DEBUG_RESOLVE_STATUS: 200 OK", "DEBUG_RESOLVE_BODY_LENGTH: ", "DEBUG_RESOLVE_WIRE_PARSED: session_id=",
        "DEBUG_MANIFEST_SUCCESS: files count=4", "DEBUG_RES_SUCCESS: resolution validated!"}},
      {"empty body",
       ScriptedAnswer::with(200, ""),
       ApiError::InvalidResponse,
       {"DEBUG_RESOLVE_STATUS: 200 OK", "DEBUG_RESOLVE_BODY_LENGTH: 0", "DEBUG_RESOLVE_JSON_PARSE_ERROR: "}},
      {"503",
       ScriptedAnswer::with(503, "busy"),
       ApiError::Unavailable,
       {"DEBUG_RESOLVE_STATUS: 503 Service Unavailable"}},
      {"status without a phrase",
       ScriptedAnswer::with(299, "{}"),
       ApiError::InvalidResponse,
       {"DEBUG_RESOLVE_STATUS: 299 <unknown status code>", "DEBUG_RESOLVE_BODY_LENGTH: 2",
        "DEBUG_RESOLVE_JSON_PARSE_ERROR: "}},
      {"body stalls",
       ScriptedAnswer::with(200, std::string(64, ' ') + "{}").stalled(),
       ApiError::InvalidResponse,
       {"DEBUG_RESOLVE_STATUS: 200 OK", "DEBUG_RESOLVE_TEXT_READ_ERROR: "}},
      {"no answer",
       ScriptedAnswer::with(200, "{}").delayed(30s),
       ApiError::Unavailable,
       {"DEBUG_RESOLVE_SEND_ERROR: "}},
      {"invalid UTF-8 is replaced, then read",
       ScriptedAnswer::with(200, "{\"x\":\"\xff\"}"),
       ApiError::InvalidResponse,
       {"DEBUG_RESOLVE_STATUS: 200 OK", "DEBUG_RESOLVE_BODY_LENGTH: 11", "DEBUG_RESOLVE_JSON_PARSE_ERROR: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request cut off before it reached the store leaves its script behind.
    f.store.clear_scripts();
    if (c.answer) f.store.script(Endpoint::Resolve, *c.answer);
    auto client = f.download_client(c.answer ? StoreFixture::timeouts_for(*c.answer) : StoreFixture::Timeouts{});
    // Cleared after the client is built, so that only lines from the resolution itself are
    // compared.
    f.env.clear_lines();
    auto result = client->resolve_download(kToken);
    EXPECT_EQ(result.has_value(), !c.error.has_value());
    // Reads the error only if there is one. An unexpected success has already been reported by the
    // line above.
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error);
    }
    const auto lines = f.env.lines();
    // The count must match exactly, so an extra line fails the case too. It is fatal because the
    // loop indexes both lists.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
  }
}

}  // namespace
}  // namespace kestrune
