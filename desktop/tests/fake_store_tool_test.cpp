// The fake-store executable: its output line, the files it writes, a client
// resolving against it, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "download_api/debug_log.h"
#include "download_api/http_download_api_client.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"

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
  const std::string tool = std::string(KESTRUNE_BINARY_DIR) + "/fake-store";
  const std::string ca = (dir / "ca.pem").string();
  const std::string key = (dir / "key.pem").string();

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(tool.c_str(), tool.c_str(), "--files", "12", "--total-size", "3000", "--share-ratio", "0.5",
          "--seed", "3", "--ca-out", ca.c_str(), "--key-out", key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_FALSE(line.empty()) << "no output line";

  const auto info = nlohmann::json::parse(line);
  EXPECT_EQ(info["caCertificate"], ca);
  EXPECT_EQ(info["manifestPublicKey"], key);
  EXPECT_EQ(info["files"], 12);
  EXPECT_EQ(info["totalBytes"], 3000 / 6 * 6);  // six distinct contents of 500 bytes
  const int port = info["port"];

  {
    auto config = net::HttpClientConfig::download_api();
    config.transport.extra_roots_pem = read_file(ca);
    testing::FakeStore::map_host(config.transport, "api.kestrune.test", port);
    auto client = new_download_api_client(info["baseUrl"].get<std::string>(), read_file(key), config);
    ASSERT_TRUE(client.has_value());
    download_api::DebugCapture quiet;
    auto resolved = (*client)->resolve_download(testing::FakeStore::kDefaultToken);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->releaseId, info["releaseId"]);
    EXPECT_EQ(resolved->files.size(), 12u);
    EXPECT_EQ(resolved->objects.size(), 6u);
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrune
