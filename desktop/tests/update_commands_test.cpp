// The update and upgrade checks and preparations in this process, for what
// they refuse and what each refusal leaves: the saved record never changes,
// nothing is asked of the store before the record allows it, and a journal
// that a check or a preparation wrote stays where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "lib/update_check_commands.h"
#include "support/installation_fixture.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "support/update_world.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Files = testing::UpdateWorld::Files;

const Files kInstalled{{"bin/game.exe", "game 1.0"}, {"data/level.pak", "level"}, {"data/old.bin", "old"}};
const Files kUpdate{{"bin/game.exe", "game 1.1"}, {"data/level.pak", "level"}, {"data/new.bin", "new"}};

template <typename T>
std::string code_of(const lib::JobResult<T>& result) {
  return result ? std::string("(success)") : std::string(lib::job_error_code(result.error()));
}

// A session provider whose token is there for the first `calls` asks only.
class VanishingToken final : public download_api::SessionProvider {
 public:
  explicit VanishingToken(int calls) : left_(calls) {}
  std::optional<std::string> current_access_token() const override {
    if (left_-- <= 0) return std::nullopt;
    return std::string(testing::FakeStore::kDefaultToken);
  }
  std::expected<std::string, ApiError> renew_access_token(std::string_view) const override {
    return std::unexpected(ApiError::Authentication);
  }

 private:
  mutable std::atomic<int> left_;
};

class UpdateCommands : public ::testing::Test {
 protected:
  local_state::DownloadInstallationState record() const {
    return **world.runtime->state->store->load_download_state();
  }
  void save(local_state::DownloadInstallationState r) {
    ASSERT_TRUE(world.runtime->state->store->upsert_download_state(r));
  }

  testing::TempDir tmp;
  testing::UpdateWorld world{tmp / "world", kInstalled, kUpdate};
};

TEST_F(UpdateCommands, ARecordNotConfirmedIsRefusedBeforeTheStoreIsAsked) {
  for (const auto status : {local_state::DownloadInstallationStatus::TRANSFERRING,
                            local_state::DownloadInstallationStatus::INSTALLED_LOCAL}) {
    local_state::DownloadInstallationState r = record();
    r.status = status;
    save(r);
    EXPECT_EQ(code_of(lib::check_update_task(*world.runtime)), "UPDATE_CONFIRMED_INSTALLATION_REQUIRED");
    EXPECT_EQ(code_of(lib::check_upgrade_task(*world.runtime)), "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED");
    EXPECT_EQ(code_of(world.prepare_update()), "UPDATE_CONFIRMED_INSTALLATION_REQUIRED");
    EXPECT_EQ(code_of(world.prepare_upgrade()), "UPGRADE_CONFIRMED_INSTALLATION_REQUIRED");
    EXPECT_EQ(record(), r);
  }
  EXPECT_EQ(world.store.request_count(), 0u);
  EXPECT_FALSE(fs::exists(world.dest / ".kestrune" / "update-staging"));
}

TEST_F(UpdateCommands, AnUnusableDownloadHostSettingFailsThePreparationFirst) {
  auto variables = std::make_shared<platform::MapEnvironment>();
  variables->set("KESTRUNE_R2_DOWNLOAD_HOSTS", " , ");
  world.runtime->environment = variables;
  // A record that the preparation would refuse: the setting is read first.
  local_state::DownloadInstallationState r = record();
  r.status = local_state::DownloadInstallationStatus::INSTALLED_LOCAL;
  save(r);
  EXPECT_EQ(code_of(world.prepare_update()), "DOWNLOADER_R2_HOSTS_REQUIRED");
  EXPECT_EQ(code_of(world.prepare_upgrade()), "DOWNLOADER_R2_HOSTS_REQUIRED");
  EXPECT_EQ(world.store.request_count(), 0u);
}

TEST_F(UpdateCommands, AnUpgradeToTheInstalledEditionIsRefused) {
  const testing::Release& same_edition = world.store.publish_files(
      Files{{"bin/game.exe", "game 1.2"}}, {.id = "", .editionId = world.base.editionId, .version = "1.2.0"});
  world.store.set_upgrade_target(same_edition.id);
  world.store.mark_purchase_complete();
  EXPECT_EQ(code_of(lib::check_upgrade_task(*world.runtime)), "UPGRADE_EDITION_MISMATCH");
  EXPECT_EQ(code_of(world.prepare_upgrade()), "UPGRADE_EDITION_MISMATCH");
  EXPECT_FALSE(fs::exists(world.dest / ".kestrune" / "update-staging"));
}

TEST_F(UpdateCommands, AnInstalledManifestThatIsNotTheStoresRecordFailsTheUpgradeWithTheUpdateCode) {
  world.offer_upgrade(Files{{"bin/game.exe", "deluxe"}});
  // The same files, listed in another order.
  auto manifest = testing::read_file((world.dest / ".kestrune" / "installed-manifest.json").string());
  auto parsed = nlohmann::ordered_json::parse(*manifest);
  std::reverse(parsed["files"].begin(), parsed["files"].end());
  testing::write_tree(world.dest.string(), {{".kestrune/installed-manifest.json", parsed.dump()}});
  EXPECT_EQ(code_of(lib::check_upgrade_task(*world.runtime)), "UPDATE_BASE_EVIDENCE_INVALID");
  EXPECT_EQ(code_of(world.prepare_upgrade()), "UPDATE_BASE_EVIDENCE_INVALID");
}

TEST_F(UpdateCommands, AJournalWrittenForAnotherPlanIsRefusedAndKept) {
  auto checked = lib::check_update_task(*world.runtime);
  ASSERT_TRUE(checked) << code_of(checked);
  const std::string session = nlohmann::json::parse(*checked)["sessionId"];
  const fs::path journal = world.session_dir(session) / "update-plan.json";
  auto text = testing::read_file(journal.string());
  auto parsed = nlohmann::ordered_json::parse(*text);
  parsed["planSha256"] = std::string(64, 'a');
  const std::string other = parsed.dump();
  testing::write_tree(world.session_dir(session).string(), {{"update-plan.json", other}});

  EXPECT_EQ(code_of(lib::check_update_task(*world.runtime)), "UPDATE_JOURNAL_MISMATCH");
  EXPECT_EQ(code_of(world.prepare_update()), "UPDATE_JOURNAL_MISMATCH");
  EXPECT_EQ(testing::read_file(journal.string()), other);
  EXPECT_FALSE(fs::exists(world.session_dir(session) / "prepared"));
}

TEST(UpdateCheck, TheFirstFailureInTheStepsOrderIsTheAnswer) {
  // "moved" takes the content installed at "old/kept"; "gone/file" is
  // deleted, so the count of backups looks at it.
  testing::TempDir tmp;
  testing::UpdateWorld world{tmp / "world",
                             {{"old/kept", "kept"}, {"gone/file", "gone"}, {"same", "same"}},
                             {{"moved", "kept"}, {"same", "same"}}};
  const fs::path staging = world.dest / ".kestrune" / "update-staging";
  // The backups' count cannot look through a link; the content that the
  // target takes from the installation is altered, which an earlier step
  // finds: that step's code, and no journal.
  fs::rename(world.dest / "gone", tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", world.dest / "gone");
  testing::write_tree(world.dest.string(), {{"old/kept", "KEPT"}});
  EXPECT_EQ(code_of(lib::check_update_task(*world.runtime)), "UPDATE_BASE_CONTENT_INVALID");
  EXPECT_FALSE(fs::exists(staging));
  // With the content back, the journal is written before the count fails.
  testing::write_tree(world.dest.string(), {{"old/kept", "kept"}});
  EXPECT_EQ(code_of(lib::check_update_task(*world.runtime)), "INSTALLATION_REPARSE_POINT_REJECTED");
  EXPECT_TRUE(fs::exists(staging));
}

TEST_F(UpdateCommands, WithoutATokenThePreparationStopsWithItsJournalWrittenAndNothingFetched) {
  // The token is there for the store's resolution, gone when the job reads it.
  world.runtime->state->session = std::make_shared<VanishingToken>(1);
  auto prepared = world.prepare_update();
  EXPECT_EQ(code_of(prepared), "DOWNLOADER_SESSION_INVALID");
  EXPECT_EQ(world.store.requests(testing::Endpoint::Authorize).size(), 0u);
  const auto sessions = world.store.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(fs::exists(world.session_dir(sessions.front().id) / "update-plan.json"));
  EXPECT_TRUE(fs::is_empty(world.session_dir(sessions.front().id) / "objects"));
}

}  // namespace
}  // namespace kestrune
