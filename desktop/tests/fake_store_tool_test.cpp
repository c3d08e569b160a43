// The fake-store executable: its output line, the files it writes, a client
// resolving against it, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "download_api/http_download_api_client.h"
#include "support/fake_store.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FakeStoreTool, PrintsWhereToReachItServesAndStopsOnSigterm) {
  testing::TempDir dir;
  const std::string ca = (dir / "ca.pem").string();
  const std::string key = (dir / "key.pem").string();
  const auto deadline = testing::deadline_in(std::chrono::seconds(120));
  auto store = testing::FakeStoreProcess::start(std::string(KESTRUNE_BINARY_DIR) + "/fake-store",
                                                {"--files", "12", "--total-size", "3000", "--share-ratio", "0.5",
                                                 "--seed", "3", "--ca-out", ca, "--key-out", key},
                                                (dir / "store.log").string(), deadline);
  ASSERT_TRUE(store.has_value()) << store.error();

  const nlohmann::json& info = store->info();
  EXPECT_EQ(info["caCertificate"], ca);
  EXPECT_EQ(info["manifestPublicKey"], key);
  EXPECT_EQ(info["files"], 12);
  EXPECT_EQ(info["totalBytes"], 3000 / 6 * 6);  // six distinct contents of 500 bytes
  const int port = info["port"];

  {
    auto config = net::HttpClientConfig::download_api();
    config.transport.extra_roots_pem = read_file(ca);
    testing::FakeStore::map_host(config.transport, "api.kestrune.test", port);
    testing::QuietEnv quiet;
    auto client =
        new_download_api_client(info["baseUrl"].get<std::string>(), read_file(key), config, quiet);
    ASSERT_TRUE(client.has_value());
    auto resolved = (*client)->resolve_download(testing::FakeStore::kDefaultToken);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->releaseId, info["releaseId"]);
    EXPECT_EQ(resolved->files.size(), 12u);
    EXPECT_EQ(resolved->objects.size(), 6u);
  }

  EXPECT_TRUE(store->stop(deadline)) << "no clean exit on SIGTERM";
}

}  // namespace
}  // namespace kestrune
