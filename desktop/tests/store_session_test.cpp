// The store session's calls with one token renewal, against the fake store
// over real TLS, and the session provider that reads the token from the
// environment.
#include "download_api/store_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "download_api/env_session_provider.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

using testing::Endpoint;
using testing::ScriptedAnswer;
using testing::StoreFixture;

// Stands in for the real token source with fixed answers: the current token stays the same even
// after a renewal. A retry can therefore carry the renewed token only if the session uses the
// value that renew_access_token returned, not if it asks for the current token again.
class ScriptedProvider final : public download_api::SessionProvider {
 public:
  ScriptedProvider(std::optional<std::string> current, std::expected<std::string, ApiError> renewal)
      : current_(std::move(current)), renewal_(std::move(renewal)) {}
  std::optional<std::string> current_access_token() const override { return current_; }
  std::expected<std::string, ApiError> renew_access_token(std::string_view refused) const override {
    // Renewal is a const method that still records its argument, which is why the mutex and the
    // list are mutable.
    std::lock_guard lock(mutex_);
    refused_.emplace_back(refused);
    return renewal_;
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<std::string> refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  std::optional<std::string> current_;
  std::expected<std::string, ApiError> renewal_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> refused_;
};

// One session method under test, reduced to the error it ends with; nullopt means it succeeded.
// The endpoint tells the loop where to script an answer.
struct Call {
  const char* name;
  Endpoint endpoint;
  bool download_api;  // the download client refuses an empty token itself
  std::function<std::optional<ApiError>(download_api::StoreSession&)> run;
};

using testing::error_of;

// Runs every scenario against every call, with a new provider and session for each pair, so no
// token or renewal count carries over.
TEST(StoreSession, RenewsTheTokenOnceAfterAnAuthenticationFailure) {
  StoreFixture f;
  const auto& v1 = f.store.publish_files(testing::small_release_files(), testing::release_options("", "1.0.0"));
  // Published under the edition of 1.0.0, while the deluxe release below gets no edition passed
  // in. The update call and the upgrade call both start from v1.
  f.store.publish_files(testing::small_release_files("v2"), testing::release_options(v1.editionId, "2.0.0"));
  const auto& deluxe = f.store.publish_files(testing::small_release_files("deluxe"));
  f.store.set_initial_release(v1.id);
  f.store.set_upgrade_target(deluxe.id);
  f.store.mark_purchase_complete();
  const std::shared_ptr<const download_api::DownloadApiClient> download = f.download_client();
  const std::shared_ptr<const download_api::UpgradeApiClient> upgrade = f.upgrade_client();

  // A session whose objects are all verified, so that it can be completed.
  const std::string base_token(testing::FakeStore::kDefaultToken);
  download_api::ResolvedDownload resolved;
  {
    resolved = *download->resolve_download(base_token);
    // This setup needs the default token to be accepted, so it has to run before the loop replaces
    // the store's token set.
    ASSERT_TRUE(download->verify_objects(base_token, resolved.sessionId, testing::refs_of(resolved.objects)));
  }

  // The lambdas capture by reference, so v1 and resolved must stay alive and unchanged until the
  // loop has finished.
  const std::vector<Call> calls = {
      {"resolve_download", Endpoint::Resolve, true,
       [&](download_api::StoreSession& s) { return error_of(s.resolve_download()); }},
      {"resolve_update_download", Endpoint::ResolveUpdate, true,
       [&](download_api::StoreSession& s) {
         return error_of(s.resolve_update_download(v1.id, v1.manifest.sha256));
       }},
      {"resolve_upgrade_download", Endpoint::ResolveUpgrade, true,
       [&](download_api::StoreSession& s) {
         return error_of(s.resolve_upgrade_download(v1.id, v1.manifest.sha256));
       }},
      {"complete_installation", Endpoint::Complete, true,
       [&](download_api::StoreSession& s) {
         return error_of(s.complete_installation(resolved.sessionId, resolved.manifestSha256.hex()));
       }},
      {"list_upgrade_offers", Endpoint::Offers, false,
       [&](download_api::StoreSession& s) { return error_of(s.list_upgrade_offers("AR", "ARS")); }},
      {"create_upgrade_handoff", Endpoint::Handoff, false,
       [&](download_api::StoreSession& s) {
         return error_of(s.create_upgrade_handoff(testing::FakeStore::kDefaultOfferId, "AR", "ARS"));
       }},
  };

  struct Scenario {
    const char* name;
    std::optional<std::string> current;
    std::expected<std::string, ApiError> renewal;
    // The tokens the store accepts during the scenario. With {"fresh"} the stale token is refused
    // and the renewed one passes; with an empty set both are refused.
    std::set<std::string> store_tokens;
    std::optional<ScriptedAnswer> first_answer;
    // The error expected from the download calls, where nullopt means success.
    std::optional<ApiError> result;
    // For example, a 503 is Unavailable for a download call but Entitlement for a commerce call.
    std::optional<ApiError> commerce_result;  // the commerce calls map refused answers their own way
    std::size_t requests;                     // for the download calls
    std::size_t requests_commerce;
    // At most 1 in any scenario: a second refusal ends the call with Authentication instead of
    // starting another renewal.
    std::size_t renewals;
  };
  // Only an authentication failure leads to a renewal; a 503 or an unreadable body ends the call
  // after one request. In the last row the token is present but empty. A download call sends
  // nothing for it, renews and makes 1 request with "fresh", while a commerce call sends it, is
  // refused and makes 2.
  const std::vector<Scenario> scenarios = {
      {"no session",
       std::nullopt,
       "fresh",
       {"fresh"},
       std::nullopt,
       ApiError::Authentication,
       ApiError::Authentication,
       0,
       0,
       0},
      {"store unavailable",
       "stale",
       "fresh",
       {"stale"},
       ScriptedAnswer::with(503),
       ApiError::Unavailable,
       ApiError::Entitlement,
       1,
       1,
       0},
      {"answer unreadable",
       "stale",
       "fresh",
       {"stale"},
       ScriptedAnswer::with(200, "{"),
       ApiError::InvalidResponse,
       ApiError::InvalidResponse,
       1,
       1,
       0},
      {"refused, renewed, accepted",
       "stale",
       "fresh",
       {"fresh"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       2,
       2,
       1},
      {"refused, renewed, refused again",
       "stale",
       "fresh",
       {},
       std::nullopt,
       ApiError::Authentication,
       ApiError::Authentication,
       2,
       2,
       1},
      {"refused, renewal fails",
       "stale",
       std::unexpected(ApiError::Unavailable),
       {"fresh"},
       std::nullopt,
       ApiError::Unavailable,
       ApiError::Unavailable,
       1,
       1,
       1},
      {"empty token", "", "fresh", {"fresh"}, std::nullopt, std::nullopt, std::nullopt, 1, 2, 1},
  };
  for (const auto& s : scenarios) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(s.name) + " / " + call.name);
      f.store.set_access_tokens(s.store_tokens);
      // Drops the requests of the setup and of the previous pair, so that the counts below belong
      // to this call alone.
      f.store.clear_requests();
      if (s.first_answer) f.store.script(call.endpoint, *s.first_answer);
      const auto provider = std::make_shared<ScriptedProvider>(s.current, s.renewal);
      download_api::StoreSession session(provider, download, upgrade);
      EXPECT_EQ(call.run(session), call.download_api ? s.result : s.commerce_result);
      const auto requests = f.store.requests();
      EXPECT_EQ(requests.size(), call.download_api ? s.requests : s.requests_commerce);
      EXPECT_EQ(provider->refused().size(), s.renewals);
      if (s.renewals == 1) {
        // The provider must be told which token was refused, since a real one compares it with the
        // token it holds.
        EXPECT_EQ(provider->refused()[0], *s.current);
      }
      // The last request is the one made after the renewal. When the renewal itself failed there
      // is no new token to look for.
      if (s.renewals == 1 && s.renewal && !requests.empty()) {
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + *s.renewal);
      }
    }
  }
}

// ---------------------------------------------------------- session provider

void write_file(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // provider reads it. Binary mode keeps "\r\n" exactly as given.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The steps build on each other: each renewal depends on the token the provider holds from the
// step before and on what the file contains now.
TEST(EnvironmentSessionProvider, TokenFileIsReadAtStartAndAgainOnEachRenewal) {
  testing::TempDir dir;
  const auto file = dir / "token";
  write_file(file, "token-1\n");
  platform::MapEnvironment env;
  env.set("KESTRUNE_ACCESS_TOKEN_FILE", file.string());
  env.set("KESTRUNE_ACCESS_TOKEN", "from-the-variable");  // the file wins
  auto provider = download_api::EnvironmentSessionProvider::from_environment(env, platform::posix_file_system());
  EXPECT_EQ(provider->current_access_token(), "token-1");

  // The file still holds the refused token: no fresh one.
  EXPECT_EQ(provider->renew_access_token("token-1"), std::unexpected(ApiError::Authentication));

  // Whitespace on both sides, including the carriage return, must not become part of the token.
  write_file(file, " \ttoken-2\r\n");
  EXPECT_EQ(provider->renew_access_token("token-1"), "token-2");
  EXPECT_EQ(provider->current_access_token(), "token-2");
  // A second caller refused with the old token gets the renewed one.
  write_file(file, "token-3");
  // The provider holds token-2, which differs from the refused token-1, so it returns that and
  // leaves the token-3 in the file unused for now.
  EXPECT_EQ(provider->renew_access_token("token-1"), "token-2");

  // Callers refused at the same moment share the renewal.
  std::vector<std::thread> threads;
  std::atomic<int> got_three{0};
  // All eight report token-2 as refused while the file holds token-3. Whichever thread renews
  // first, the others must also end up with token-3 and not with an error.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (provider->renew_access_token("token-2") == "token-3") ++got_three;
    });
  }
  // Joining first makes the count final and keeps the file in place until every renewal is done.
  for (auto& t : threads) t.join();
  EXPECT_EQ(got_three.load(), 8);

  std::filesystem::remove(file);
  // A missing file, and below a file with only whitespace, fail the renewal just as an unchanged
  // token does.
  EXPECT_EQ(provider->renew_access_token("token-3"), std::unexpected(ApiError::Authentication));
  write_file(file, "\n \n");
  EXPECT_EQ(provider->renew_access_token("token-3"), std::unexpected(ApiError::Authentication));
}

TEST(EnvironmentSessionProvider, VariableTokenIsReadOnceAndNeverRenewed) {
  testing::TempDir dir;
  struct Case {
    std::map<std::string, std::string, std::less<>> variables;
    std::optional<std::string> token;
  };
  // A blank token counts as none. A file variable that names a missing file gives no token, even
  // though the other variable holds "x"; a blank file variable is treated as unset, so "x" is
  // used.
  const std::vector<Case> cases = {
      {{{"KESTRUNE_ACCESS_TOKEN", "abc.def"}}, "abc.def"},
      {{{"KESTRUNE_ACCESS_TOKEN", "  "}}, std::nullopt},
      {{}, std::nullopt},
      {{{"KESTRUNE_ACCESS_TOKEN_FILE", (dir / "missing").string()}, {"KESTRUNE_ACCESS_TOKEN", "x"}}, std::nullopt},
      {{{"KESTRUNE_ACCESS_TOKEN_FILE", " "}, {"KESTRUNE_ACCESS_TOKEN", "x"}}, "x"},
  };
  for (const auto& c : cases) {
    platform::MapEnvironment env(c.variables);
    auto provider = download_api::EnvironmentSessionProvider::from_environment(env, platform::posix_file_system());
    EXPECT_EQ(provider->current_access_token(), c.token);
    // Where there is no token, an empty string is passed as the refused one, and the renewal must
    // fail in that case too.
    EXPECT_EQ(provider->renew_access_token(c.token.value_or("")), std::unexpected(ApiError::Authentication));
  }
}

}  // namespace
}  // namespace kestrune
