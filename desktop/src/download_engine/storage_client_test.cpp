/*
 * Checks how a host list becomes the gate for signed URLs: raw entries are cleaned, lists that
 * leave nothing usable are refused, and URL hosts are matched against what remains. The matching
 * cases pass lists already in lower case, so they do not depend on the cleaning.
 */
#include "download_engine/storage_client.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kestrune::download_engine {
namespace {

TEST(NormalizeAllowedHosts, StripsPrefixesBeforeLowerCasing) {
  EXPECT_EQ(normalize_allowed_hosts({"  https://https://CDN.Example.COM//  ", "HTTPS://cdn.example",
                                     "http://https://a.example", "", " / ", "b.example", "b.example"}),
            (std::vector<std::string>{"cdn.example.com", "https://cdn.example", "https://a.example", "b.example",
                                      "b.example"}));
}

TEST(BuildStorageClient, RefusesUnusableHostLists) {
  testing::TestEnv env;
  const std::vector<std::vector<std::string>> refused = {
      {},
      {" ", "/", "https://", "http:///"},
      {"cdn.example", "LOCALHOST"},
      {"127.0.0.1", "cdn.example"},
      {"cdn.example", "::1"},
      {"[::1]"},
      {"0x7f.1"},  // an address in the short hexadecimal form
  };
  for (const auto& hosts : refused) {
    auto client = build_storage_client(hosts, env);
    ASSERT_FALSE(client.has_value()) << ::testing::PrintToString(hosts);
    EXPECT_EQ(client.error(), TransferError::UrlForbidden);
  }
  auto client = build_storage_client({"https://Objects-1.Kestrune.test/"}, env);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->allowedHosts, std::vector<std::string>{"objects-1.kestrune.test"});
  EXPECT_TRUE(client->retryBackoff);
  EXPECT_FALSE(client->progress);
  EXPECT_TRUE(client->httpClient);
}

// Subdomains match at a dot: a.cdn.example passes, while xcdn.example merely ends in the same
// letters.
TEST(HostAllowed, MatchesEntriesSubdomainsAndTheProviderFamily) {
  struct Case {
    std::string host;
    std::vector<std::string> allowed;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"cdn.example", {"*.cdn.example"}, true},
      {"a.b.cdn.example", {"*.cdn.example"}, true},
      {"xcdn.example", {"*.cdn.example"}, false},
      {"a.cdn.example", {"cdn.example"}, true},
      {"cdn.example", {}, false},
      {"other.example", {"cdn.example", "other.example"}, true},
      // One host of the storage provider's domain admits the whole family.
      {"bucket-2.r2-objects.kestrune.test", {"bucket-1.r2-objects.kestrune.test"}, true},
      {"x.r2-objects.kestrune.test", {"bucket-1.r2-objects.kestrune.test"}, true},
      {".r2-objects.kestrune.test", {"bucket-1.r2-objects.kestrune.test"}, true},
      {"r2-objects.kestrune.test", {"bucket-1.r2-objects.kestrune.test"}, false},  // too short
      {"bucket-2.r2-objects.kestrune.test", {"cdn.example"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.host, c.allowed), c.expected) << c.host;
  }
}

}  // namespace
}  // namespace kestrune::download_engine
