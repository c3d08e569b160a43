// The fake-store executable: its output line, the files it writes, a client
// resolving against it, and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "download_api/http_download_api_client.h"
#include "download_api/http_upgrade_api_client.h"
#include "support/fake_store.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so a missing CA or key shows up only in a later step that uses it.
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
  // The start and the stop are given the same deadline, so together they have one budget of 120
  // seconds rather than 120 each.
  const auto deadline = testing::deadline_in(std::chrono::seconds(120));
  auto store = testing::FakeStoreProcess::start(std::string(KESTRUNE_BINARY_DIR) + "/fake-store",
                                                {"--files", "12", "--total-size", "3000", "--share-ratio", "0.5",
                                                 "--seed", "3", "--ca-out", ca, "--key-out", key},
                                                (dir / "store.log").string(), deadline);
  ASSERT_TRUE(store.has_value()) << store.error();

  const nlohmann::json& info = store->info();
  EXPECT_EQ(info["caCertificate"], ca);
  // The info line carries the paths given on the command line, not the PEM text, so clients have
  // to read the files themselves.
  EXPECT_EQ(info["manifestPublicKey"], key);
  EXPECT_EQ(info["files"], 12);
  // With a share ratio of 0.5, the 12 files have 6 distinct contents. The division comes first to
  // round down to a whole number of bytes per content: 3000 / 6 is 500, times 6 is 3000 again.
  EXPECT_EQ(info["totalBytes"], 3000 / 6 * 6);  // six distinct contents of 500 bytes
  const int port = info["port"];

  {
    // The client lives in this block alone, so it is destroyed before the store is asked to stop
    // below.
    auto config = net::HttpClientConfig::download_api();
    config.transport.extra_roots_pem = read_file(ca);
    testing::FakeStore::map_host(config.transport, "api.kestrune.test", port);
    testing::QuietEnv quiet;
    auto client = download_api::new_download_api_client(info["baseUrl"].get<std::string>(), read_file(key), config,
                                                        quiet);
    ASSERT_TRUE(client.has_value());
    auto resolved = (*client)->resolve_download(testing::FakeStore::kDefaultToken);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->releaseId.str(), info["releaseId"]);
    EXPECT_EQ(resolved->files.size(), 12u);
    // Files with the same content share one object, which is why 12 files resolve to only 6
    // objects.
    EXPECT_EQ(resolved->objects.size(), 6u);
  }

  EXPECT_TRUE(store->stop(deadline)) << "no clean exit on SIGTERM";
}

// Both clients, reaching the tool's store over TLS with its CA.
struct ToolClients {
  std::unique_ptr<download_api::HttpDownloadApiClient> download;
  std::unique_ptr<download_api::HttpUpgradeApiClient> upgrade;
};

ToolClients clients_for(const nlohmann::json& info, platform::Env& env) {
  auto download_config = net::HttpClientConfig::download_api();
  download_config.transport.extra_roots_pem = read_file(info["caCertificate"].get<std::string>());
  testing::FakeStore::map_host(download_config.transport, "api.kestrune.test", info["port"].get<int>());
  auto upgrade_config = net::HttpClientConfig::upgrade_api();
  // The upgrade client takes over the whole transport, with its extra root and host mapping, so
  // both clients reach the same store on the same port.
  upgrade_config.transport = download_config.transport;
  auto download = download_api::new_download_api_client(info["baseUrl"].get<std::string>(),
                                                        read_file(info["manifestPublicKey"].get<std::string>()),
                                                        download_config, env);
  auto upgrade = download_api::new_upgrade_api_client(info["baseUrl"].get<std::string>(), upgrade_config);
  // If either client cannot be made, both pointers come back null, even when the other one was
  // made. Callers must check them before use.
  if (!download || !upgrade) return {};
  return {std::move(*download), std::move(*upgrade)};
}

// The contents a download must fetch: those of its files that the source
// release holds nowhere, each once.
std::set<std::pair<Sha256Digest, std::uint64_t>> lacking_contents(
    const download_api::AvailableResolution& available) {
  std::set<std::pair<Sha256Digest, std::uint64_t>> installed, lacking;
  for (const auto& f : available.sourceFiles) installed.emplace(f.sha256, f.sizeBytes);
  for (const auto& f : available.download.files) {
    if (!installed.contains({f.sha256, f.sizeBytes})) lacking.emplace(f.sha256, f.sizeBytes);
  }
  return lacking;
}

// Brings a session's objects into the same form as lacking_contents, so that the two sets compare
// equal whatever the order of the objects or their storage ids.
std::set<std::pair<Sha256Digest, std::uint64_t>> contents_of(
    const std::vector<download_api::ResolvedObject>& objects) {
  std::set<std::pair<Sha256Digest, std::uint64_t>> out;
  for (const auto& o : objects) out.emplace(o.sha256, o.sizeBytes);
  return out;
}

TEST(FakeStoreTool, ServesAnUpdateAndAnUpgradeWhoseSessionsListOnlyWhatIsLacking) {
  testing::TempDir dir;
  const auto deadline = testing::deadline_in(std::chrono::seconds(120));
  // Two of these options set up the waits the test steps through: --hold-update keeps the update
  // back until a line on the tool's input publishes it, and --purchase on-handoff keeps the
  // upgrade pending until a handoff is created.
  auto store = testing::FakeStoreProcess::start(
      std::string(KESTRUNE_BINARY_DIR) + "/fake-store",
      {"--files", "40", "--total-size", "40000", "--share-ratio", "0.25", "--seed", "5", "--update",
       "--hold-update", "--upgrade", "--purchase", "on-handoff", "--ca-out", (dir / "ca.pem").string(), "--key-out",
       (dir / "key.pem").string(), "--stats-out", (dir / "stats.json").string()},
      (dir / "store.log").string(), deadline);
  ASSERT_TRUE(store.has_value()) << store.error();
  const nlohmann::json info = store->info();
  ASSERT_TRUE(info.contains("updateReleaseId"));
  ASSERT_TRUE(info.contains("upgradeReleaseId"));
  EXPECT_NE(info["upgradeEditionId"], info["editionId"]);
  // Gone before the store stops, which would otherwise wait for their
  // kept-alive connections.
  testing::QuietEnv quiet;
  auto clients = std::make_unique<ToolClients>(clients_for(info, quiet));
  ASSERT_TRUE(clients->download && clients->upgrade);
  const std::string token(testing::FakeStore::kDefaultToken);

  const auto initial = clients->download->resolve_download(token);
  ASSERT_TRUE(initial.has_value());
  ASSERT_EQ(initial->releaseId.str(), info["releaseId"]);

  // Held: nothing newer yet.
  auto update = clients->download->resolve_update_download(token, initial->releaseId,
                                                           initial->manifestSha256.hex());
  ASSERT_TRUE(update.has_value());
  // std::get throws when the variant holds another alternative, so an update offered too early
  // ends the test here.
  EXPECT_EQ(std::get<download_api::UpToDate>(*update).release.id, initial->releaseId);

  ASSERT_TRUE(store->process().write_line("publish-update"));
  // Waiting for the notice orders the two processes: without it, the next resolution could reach
  // the store before the update is published.
  EXPECT_EQ(store->next_notice(deadline), nlohmann::json({{"done", "publish-update"}}));
  update = clients->download->resolve_update_download(token, initial->releaseId, initial->manifestSha256.hex());
  ASSERT_TRUE(update.has_value());
  // This refers into update, as does first below, so update must not be assigned again while
  // either is in use.
  const auto& available = std::get<download_api::AvailableResolution>(*update);
  EXPECT_EQ(available.download.releaseId.str(), info["updateReleaseId"]);
  EXPECT_EQ(available.download.editionId.str(), info["editionId"]);
  EXPECT_EQ(available.download.version, "1.1.0");
  EXPECT_EQ(contents_of(available.download.objects), lacking_contents(available));
  // The equality above would also hold for an update that shared nothing with the installed
  // release. This shows that the session really is smaller than the initial one.
  EXPECT_LT(available.download.objects.size(), initial->objects.size());

  // The update session is served like any other: its objects are granted
  // and verified, the rest of the release is not part of it.
  const auto& first = available.download.objects.front();
  ASSERT_TRUE(
      clients->download->authorize_objects(token, available.download.sessionId, {first.storageObjectId.str()}));
  const auto verified = clients->download->verify_objects(
      token, available.download.sessionId, {ObjectRef{first.storageObjectId, first.sha256, first.sizeBytes}});
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->verifiedObjects, 1u);
  // The total counts the objects of this session, not those of the whole release, and only one of
  // them has been verified so far.
  EXPECT_EQ(verified->totalObjects, available.download.objects.size());

  // The upgrade is pending until the checkout handoff.
  auto upgrade = clients->download->resolve_upgrade_download(token, initial->releaseId,
                                                             initial->manifestSha256.hex());
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_TRUE(std::holds_alternative<download_api::Pending>(*upgrade));
  const auto offers = clients->upgrade->list_upgrade_offers(token, "AR", "ARS");
  ASSERT_TRUE(offers.has_value());
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ((*offers)[0].targetEditionId, info["upgradeEditionId"]);
  ASSERT_TRUE(clients->upgrade->create_upgrade_handoff(token, (*offers)[0].offerId, "AR", "ARS").has_value());
  // The same question as before the handoff, with the same arguments, so only the handoff can
  // account for the changed answer.
  upgrade = clients->download->resolve_upgrade_download(token, initial->releaseId, initial->manifestSha256.hex());
  ASSERT_TRUE(upgrade.has_value());
  const auto& to_upgrade = std::get<download_api::AvailableResolution>(*upgrade);
  EXPECT_EQ(to_upgrade.download.releaseId.str(), info["upgradeReleaseId"]);
  EXPECT_EQ(to_upgrade.download.editionId.str(), info["upgradeEditionId"]);
  EXPECT_EQ(contents_of(to_upgrade.download.objects), lacking_contents(to_upgrade));

  clients.reset();
  ASSERT_TRUE(store->process().write_line("publish-everything"));
  // An unknown command is answered with a notice and does not end the tool, which must still stop
  // cleanly afterwards.
  EXPECT_EQ(store->next_notice(deadline), nlohmann::json({{"refused", "publish-everything"}}));
  ASSERT_TRUE(store->stop(deadline)) << "no clean exit on SIGTERM";

  const auto stats = nlohmann::json::parse(read_file(dir / "stats.json"));
  std::multiset<std::string> kinds;
  for (const auto& s : stats["sessions"]) kinds.insert(s["kind"].get<std::string>());
  // Five resolutions were made, but the up-to-date and the pending answers opened no session,
  // which leaves three. A multiset ignores their order yet would still show a kind recorded twice.
  EXPECT_EQ(kinds, (std::multiset<std::string>{"INITIAL", "UPDATE", "UPGRADE"}));
}

TEST(FakeStoreTool, DerivedReleaseChangesRemovesAddsAndRenamesInCase) {
  const auto base = testing::generate_release_files(32, 32 * 100, 9, 0.0);
  const auto derived = testing::derive_release_files(base, 9);
  std::map<std::string, std::string> before(base.begin(), base.end());
  std::map<std::string, std::string> lowered;
  for (const auto& [path, bytes] : base) {
    std::string key = path;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lowered[key] = bytes;
  }
  int changed = 0, same_size = 0, added = 0, renamed = 0, copies = 0;
  std::set<std::string> kept;
  for (const auto& [path, bytes] : derived) {
    // The prefix ends in the same 9 that derive_release_files was given, so the two must change
    // together. An added path not caught here would be taken for a rename and fail the lookup
    // below.
    if (path.starts_with("kestrune-added-9/")) {
      ++added;
      // Adds one for each base file with the same bytes, so one added file can count more than
      // once. The check at the end is therefore a lower bound.
      for (const auto& [p, b] : base) copies += b == bytes ? 1 : 0;
      continue;
    }
    auto it = before.find(path);
    if (it == before.end()) {
      std::string key = path;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A path missing from the base must match one of its paths once case is ignored, as
      // "Data/A.bin" matches "data/a.bin". Asserting it first also keeps the lookup by operator[]
      // from inserting an empty entry.
      ASSERT_TRUE(lowered.contains(key)) << path;
      EXPECT_EQ(lowered[key], bytes);
      ++renamed;
      kept.insert(key);
      continue;
    }
    kept.insert(path);
    if (it->second != bytes) {
      ++changed;
      same_size += it->second.size() == bytes.size() ? 1 : 0;
    }
  }
  EXPECT_EQ(changed, 4);
  EXPECT_EQ(same_size, 2);
  EXPECT_EQ(renamed, 1);
  EXPECT_EQ(added, 4);
  EXPECT_GE(copies, 2);
  // Unchanged, changed and renamed files each leave one entry in kept, while added ones leave
  // none. Of 32 files, 32 / 16 = 2 are removed, so 30 remain.
  EXPECT_EQ(kept.size(), base.size() - 2);  // every sixteenth removed
}

}  // namespace
}  // namespace kestrune
