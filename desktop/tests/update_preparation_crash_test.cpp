// An update preparation stopped after every single disk operation, then
// run again on the real disk: the rerun must always end with the prepared
// session an uninterrupted run leaves (journal, objects, prepared tree and
// marker, byte for byte), the installation untouched, and no object that
// was complete on disk fetched again. The store and the object server are
// in this process; the disk is the fault-injecting one, which stops
// answering after its k-th change, as a process that died there would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "support/interruptions.h"
#include "support/release_builder.h"
#include "support/release_promise.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "support/update_world.h"
#include "update/session_files.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using Files = std::vector<std::pair<std::string, std::string>>;

// An installed release and its update: a changed file, a removed one, a
// new one holding an installed content, two new ones sharing a new object,
// and a new file in a new folder.
struct Releases {
  Files base, update;
  Releases() {
    std::mt19937_64 rng(5);
    const std::string keep = random_bytes(rng, 700), fresh = random_bytes(rng, 900);
    base = {{"bin/game.exe", random_bytes(rng, 1200)}, {"data/keep.bin", keep}, {"data/gone.bin", "old"}};
    update = {{"bin/game.exe", random_bytes(rng, 1300)},
              {"data/keep.bin", keep},
              {"copies/keep.bin", keep},
              {"new/a.bin", fresh},
              {"new/b.bin", fresh},
              {"new/deep/c.bin", random_bytes(rng, 500)}};
  }
};

class PreparationCrash : public ::testing::TestWithParam<std::string> {
 protected:
  // The installed release as the installation carries it now, its files
  // with the bytes and mode they have: the preparation writes only in its
  // session's staging folder, so this release stands whole at every stop.
  testing::PromiseScene installed_release(const testing::UpdateWorld& world) const {
    testing::QuietEnv env;
    const auto manifest = update::read_manifest_file((world.dest / ".kestrune/installed-manifest.json").string(),
                                                     env);
    EXPECT_TRUE(manifest);
    if (!manifest) return {};
    testing::PromisedRelease release = testing::promised(*manifest, releases.base);
    for (const auto& [path, bytes] : releases.base) {
      release.modes[path] = static_cast<unsigned>(fs::status(world.dest / path).permissions()) & 07777;
    }
    return {world.dest.string(), {release}, std::nullopt, {}, {}};
  }

  // The record as saved now.
  static std::optional<testing::SavedRecord> saved_record(const testing::UpdateWorld& world) {
    auto record = world.runtime->state->store->load_download_state();
    EXPECT_TRUE(record && *record);
    if (!record || !*record) return std::nullopt;
    return testing::SavedRecord::of(**record);
  }

  testing::TempDir tmp;
  const Releases releases;
};

TEST_P(PreparationCrash, EveryInterruptionEndsInTheSamePreparedSession) {
  testing::UpdateWorld world(tmp / "world", releases.base, releases.update, GetParam());
  const auto installation_before = world.live_files();
  auto promise = installed_release(world);
  const auto expect_promise_kept = [&](testing::Moment moment) {
    promise.record = saved_record(world);
    EXPECT_EQ(testing::expect_promise_kept(promise, moment), world.base.id);
  };
  std::map<std::string, std::string> uninterrupted;
  std::string session;
  {
    auto done = world.prepare_update();
    ASSERT_TRUE(done) << lib::job_error_code(done.error());
    ASSERT_EQ(done->status, download_api::DownloadStatus::PreparedLocal);
    session = done->sessionId;
    uninterrupted = world.session_files(session);
    ASSERT_TRUE(uninterrupted.contains("payload-ready.marker"));
  }

  const fs::path objects_dir = world.session_dir(session) / "objects";
  const auto operations = testing::every_interruption({testing::kDies}, [&](testing::InterruptedDisk& disk) {
    world.reset();
    (void)world.prepare_update(disk.files);
    expect_promise_kept(disk.cut() ? testing::Moment::AfterAKill : testing::Moment::Settled);
    // The objects complete on disk when the run stopped, and what the
    // object server had sent by then.
    std::map<std::string, int> requests_before;
    std::set<std::string> complete;
    for (const auto& id : world.lacking_objects()) {
      requests_before[id] = world.objects.stats(id).requests;
      const auto* object = world.update.object(id);
      for (const fs::path& file : {objects_dir / id, objects_dir / (id + ".part")}) {
        std::error_code ec;
        if (fs::file_size(file, ec) == object->sizeBytes && !ec) complete.insert(id);
      }
    }

    auto done = world.prepare_update(platform::posix_file_system());
    ASSERT_TRUE(done) << lib::job_error_code(done.error());
    EXPECT_EQ(done->status, download_api::DownloadStatus::PreparedLocal);
    EXPECT_EQ(world.session_files(session), uninterrupted);
    EXPECT_EQ(world.live_files(), installation_before);
    // No two prepared files are one file, whatever run made them.
    EXPECT_EQ(testing::paths_sharing_a_file((world.session_dir(session) / "prepared").string()),
              std::vector<std::string>{});
    for (const auto& id : complete) {
      EXPECT_EQ(world.objects.stats(id).requests, requests_before[id]) << "complete object fetched again: " << id;
    }
    auto record = world.runtime->state->store->load_download_state();
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, local_state::DownloadInstallationStatus::CONFIRMED);
    expect_promise_kept(testing::Moment::Settled);
  });
  EXPECT_GT(operations, 20u);
}

INSTANTIATE_TEST_SUITE_P(Update, PreparationCrash, ::testing::Values("NTFS", "EXFAT"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace kestrune
