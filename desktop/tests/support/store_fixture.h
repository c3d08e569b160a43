// A fake store on loopback and API clients that reach it over real TLS,
// for the store API tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "download_api/http_download_api_client.h"
#include "download_api/http_upgrade_api_client.h"
#include "support/fake_store.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "support/test_time.h"

namespace kestrune::testing {

// One CA for the whole test binary: making keys is the slow part.
inline const TestCertificateAuthority& shared_test_ca() {
  static const TestCertificateAuthority ca;
  return ca;
}

// Time-outs of the clients. A phase that a test stalls on purpose gets the
// short one, so that the stall is cut off soon; every other phase gets the
// patient one, so that a slow machine (a sanitizer build) changes nothing.
inline constexpr std::chrono::milliseconds kPatientTimeout{60'000};
inline constexpr std::chrono::milliseconds kShortTimeout{500};

struct ClientTimeouts {
  std::chrono::milliseconds head = kPatientTimeout;
  std::chrono::milliseconds body = kPatientTimeout;
};

struct StoreFixture {
  StoreFixture() { env.use_clock(clock); }

  // One clock for the clients and the store (grant records, installedAt).
  ManualClock clock;
  FakeStore store{shared_test_ca(), options_with_clock(clock)};
  // The clients' Env: that clock, and the lines of the resolution checks.
  mutable TestEnv env;

  static FakeStoreOptions options_with_clock(const platform::Clock& c) {
    FakeStoreOptions options;
    options.clock = &c;
    return options;
  }

  using Timeouts = ClientTimeouts;
  // Short where the scripted answer stalls: the head when it is delayed, the
  // body when it stalls.
  static Timeouts timeouts_for(const ScriptedAnswer& answer) {
    Timeouts t;
    if (answer.delay.count() > 0) t.head = kShortTimeout;
    if (answer.stall_body) t.body = kShortTimeout;
    return t;
  }

  // A client configuration that reaches this store.
  net::HttpClientConfig for_store(net::HttpClientConfig config, ClientTimeouts t) const {
    config.transport = store.transport_options();
    config.head_timeout = t.head;
    config.body_timeout = t.body;
    return config;
  }
  net::HttpClientConfig download_config(ClientTimeouts t = ClientTimeouts()) const {
    return for_store(net::HttpClientConfig::download_api(), t);
  }
  net::HttpClientConfig upgrade_config(ClientTimeouts t = ClientTimeouts()) const {
    return for_store(net::HttpClientConfig::upgrade_api(), t);
  }

  std::unique_ptr<download_api::HttpDownloadApiClient> download_client(ClientTimeouts t = ClientTimeouts()) const {
    auto client = download_api::new_download_api_client(store.base_url(), store.manifest_public_key_pem(),
                                                        download_config(t), env);
    return client ? std::move(*client) : nullptr;
  }
  std::unique_ptr<download_api::HttpUpgradeApiClient> upgrade_client(ClientTimeouts t = ClientTimeouts()) const {
    auto client = download_api::new_upgrade_api_client(store.base_url(), upgrade_config(t));
    return client ? std::move(*client) : nullptr;
  }
};

// Files of a small release: four paths, two of which share one object, and
// an empty file.
inline std::vector<std::pair<std::string, std::string>> small_release_files(std::string_view salt = "") {
  return {{"bin/game.exe", "game executable " + std::string(salt)},
          {"data/a.pak", "shared pack contents"},
          {"data/copy/a.pak", "shared pack contents"},
          {"readme.txt", ""}};
}

inline ReleaseOptions release_options(std::string editionId, std::string version) {
  ReleaseOptions options;
  options.editionId = std::move(editionId);
  options.version = std::move(version);
  return options;
}

inline std::vector<ObjectRef> refs_of(const std::vector<download_api::ResolvedObject>& objects) {
  std::vector<ObjectRef> refs;
  for (const auto& o : objects) refs.push_back(o);
  return refs;
}

template <typename T>
std::optional<ApiError> error_of(const std::expected<T, ApiError>& result) {
  return result ? std::nullopt : std::optional<ApiError>(result.error());
}

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline std::vector<std::string> ids_of(const std::vector<download_api::ResolvedObject>& objects) {
  std::vector<std::string> ids;
  for (const auto& o : objects) ids.push_back(o.storageObjectId.str());
  return ids;
}

}  // namespace kestrune::testing
