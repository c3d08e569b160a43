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
#include <memory>
#include <random>
#include <set>

#include "installation/installed_manifest.h"
#include "lib/startup.h"
#include "lib/update_preparation_job.h"
#include "support/fake_store.h"
#include "support/release_builder.h"
#include "support/fault_injecting_file_system.h"
#include "support/object_server.h"
#include "support/scripted_volumes.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"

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
    update = {{"bin/game.exe", random_bytes(rng, 1300)}, {"data/keep.bin", keep},
              {"copies/keep.bin", keep},                {"new/a.bin", fresh},
              {"new/b.bin", fresh},                     {"new/deep/c.bin", random_bytes(rng, 500)}};
  }
};

// An Env whose disk the test switches between runs: a fault-injecting one
// for the run that is stopped, the real one for the rerun. Its volume
// behaves as the file system the test names.
class SwitchedDiskEnv final : public platform::EnvWrapper {
 public:
  SwitchedDiskEnv(platform::Env& base, const std::string& filesystem) : EnvWrapper(base) {
    volumes_.answer(testing::volume_named(filesystem, std::uint64_t{1} << 40));
  }
  platform::FileSystem& files() override { return *disk_; }
  const platform::VolumeProbe& volumes() override { return volumes_; }
  void use(platform::FileSystem& disk) { disk_ = &disk; }

 private:
  platform::FileSystem* disk_ = &platform::posix_file_system();
  testing::ScriptedVolumes volumes_;
};

// The store, its object host and the releases; the installation of the
// base release on disk with its confirmed record; a runtime from the real
// setup hook on the switched disk.
struct World {
  const fs::path root;
  const fs::path dest = root / "games" / "game";
  const Releases& releases;
  testing::ObjectServer objects{testing::shared_test_ca()};
  testing::FakeStore store{testing::shared_test_ca(), options()};
  const testing::Release& base;
  const testing::Release& update;
  testing::QuietEnv quiet;
  std::shared_ptr<SwitchedDiskEnv> env;
  std::shared_ptr<DownloaderRuntime> runtime;

  testing::FakeStoreOptions options() {
    testing::FakeStoreOptions o;
    o.object_host = &objects;
    o.ids = testing::seeded_ids(31);  // a session forgotten comes back with its id
    return o;
  }

  World(const fs::path& where, const Releases& given, const std::string& filesystem)
      : root(where),
        releases(given),
        base(store.publish_files(releases.base)),
        update(store.publish(store.builder().build(
            releases.update, {.id = "", .editionId = base.editionId, .version = "1.1.0"}))),
        env(std::make_shared<SwitchedDiskEnv>(quiet, filesystem)) {
    auto variables = std::make_shared<platform::MapEnvironment>();
    variables->set("LOCALAPPDATA", (root / "data").string());
    variables->set("KESTRUNE_API_BASE_URL", store.base_url());
    variables->set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", store.manifest_public_key_pem());
    variables->set("KESTRUNE_ACCESS_TOKEN", std::string(testing::FakeStore::kDefaultToken));
    StartupOptions startup;
    startup.env = env;
    startup.transport.extra_roots_pem = testing::shared_test_ca().certificate_pem();
    testing::FakeStore::map_host(startup.transport, testing::FakeStore::kApiHost, store.port());
    for (const auto& mapping : objects.connect_to()) startup.transport.connect_to.push_back(mapping);
    auto built = setup_runtime_state(variables, startup);
    if (!built) throw std::runtime_error("setup failed: " + built.error());
    runtime = std::move(*built);
    const DownloadInstallationState record{testing::uuid_from("installed session"), base.id, base.manifest.sha256,
                                           dest.string(), DownloadInstallationStatus::CONFIRMED};
    if (!runtime->state->store->upsert_download_state(record)) throw std::runtime_error("record not saved");
  }

  // The installation as the first installation left it, no session in it,
  // and a store that has forgotten every session.
  void reset() {
    fs::remove_all(dest);
    for (const auto& [path, bytes] : releases.base) testing::write_tree(dest.string(), {{path, bytes}});
    installation::InstalledManifest manifest;
    manifest.schemaVersion = 1;
    manifest.sessionId = testing::uuid_from("installed session");
    manifest.releaseId = base.id;
    manifest.editionId = base.editionId;
    manifest.version = base.version;
    manifest.manifestSha256 = base.manifest.sha256;
    for (const auto& f : base.files) manifest.files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
    testing::write_tree(dest.string(), {{".kestrune/installed-manifest.json",
                                         *installation::serialize_installed_manifest(manifest)}});
    store.forget_sessions();
  }

  TransferJobResult prepare(platform::FileSystem& disk) {
    env->use(disk);
    auto done = run_update_preparation(*runtime, [](const TransferProgress&) {});
    env->use(platform::posix_file_system());
    return done;
  }

  std::map<std::string, std::string> session_files(const std::string& session) const {
    return testing::snapshot((dest / ".kestrune" / "update-staging" / session).string());
  }

  // The installation without its update sessions.
  std::map<std::string, std::string> live_files() const {
    auto live = testing::snapshot(dest.string());
    std::erase_if(live, [](const auto& entry) { return entry.first.starts_with(".kestrune/update-staging"); });
    return live;
  }

  // The update's objects that the installation lacks.
  std::vector<std::string> lacking_objects() const {
    std::set<std::pair<std::string, std::uint64_t>> have;
    for (const auto& f : base.files) have.emplace(f.sha256, f.sizeBytes);
    std::vector<std::string> ids;
    for (const auto& o : update.objects) {
      if (!have.contains({o.sha256, o.sizeBytes})) ids.push_back(o.storageObjectId);
    }
    return ids;
  }
};

class PreparationCrash : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TempDir tmp;
  const Releases releases;
};

TEST_P(PreparationCrash, EveryInterruptionEndsInTheSamePreparedSession) {
  World world(tmp / "world", releases, GetParam());
  world.reset();
  const auto installation_before = world.live_files();
  std::map<std::string, std::string> uninterrupted;
  std::string session;
  std::uint64_t operations = 0;
  {
    testing::FaultInjectingFileSystem disk;
    auto done = world.prepare(disk);
    ASSERT_TRUE(done) << error_code(done.error());
    ASSERT_EQ(done->status, DownloadStatus::PreparedLocal);
    operations = disk.mutations();
    session = done->sessionId;
    uninterrupted = world.session_files(session);
    ASSERT_TRUE(uninterrupted.contains("payload-ready.marker"));
  }
  ASSERT_GT(operations, 20u);

  const fs::path objects_dir = world.dest / ".kestrune" / "update-staging" / session / "objects";
  for (std::uint64_t k = 1; k <= operations; ++k) {
    SCOPED_TRACE("stopped after operation " + std::to_string(k));
    world.reset();
    {
      testing::FaultInjectingFileSystem disk;
      disk.crash_after(k);
      (void)world.prepare(disk);
    }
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

    auto done = world.prepare(platform::posix_file_system());
    ASSERT_TRUE(done) << error_code(done.error());
    EXPECT_EQ(done->status, DownloadStatus::PreparedLocal);
    EXPECT_EQ(world.session_files(session), uninterrupted);
    EXPECT_EQ(world.live_files(), installation_before);
    for (const auto& id : complete) {
      EXPECT_EQ(world.objects.stats(id).requests, requests_before[id]) << "complete object fetched again: " << id;
    }
    auto record = world.runtime->state->store->load_download_state();
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, DownloadInstallationStatus::CONFIRMED);
    if (HasFailure()) break;  // one case is enough to read
  }
}

INSTANTIATE_TEST_SUITE_P(Update, PreparationCrash, ::testing::Values("NTFS", "EXFAT"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace kestrune
