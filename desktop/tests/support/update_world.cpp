/*
 * Sets up an installed game, a fake store offering a later release, and a real downloader runtime
 * joined to both. The constructor publishes the releases, points the runtime at the store and
 * calls reset(), which a test can call again to return to the installed state. prepare_update and
 * prepare_upgrade then run the preparation on a disk the test chooses; an upgrade is put on offer
 * by offer_upgrade first. The remaining methods read what a run left under dest, or work out which
 * objects it lacked.
 */
#include "support/update_world.h"
#include "support/typed_values.h"

#include <set>
#include <stdexcept>

#include "installation/installed_manifest.h"
#include "lib/startup.h"
#include "lib/update_preparation_job.h"
#include "support/update_fixture.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

SwitchedDiskEnv::SwitchedDiskEnv(platform::Env& base, const std::string& filesystem) : EnvWrapper(base) {
  // The shift is done in 64 bits because 1 << 40 does not fit an int.
  volumes_.answer(volume_named(filesystem, std::uint64_t{1} << 40));
}

void SwitchedDiskEnv::diagnostic(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> SwitchedDiskEnv::lines() const {
  // Returns a copy made under the lock, so a caller can read it while another thread is still
  // adding diagnostics.
  std::lock_guard lock(mutex_);
  return lines_;
}

FakeStoreOptions UpdateWorld::store_options() {
  FakeStoreOptions o;
  o.object_host = &objects;
  o.ids = seeded_ids(31);  // a session forgotten comes back with its id
  return o;
}

// Members are initialised in the order the class declares them, not the order listed here: store
// must precede base, base must precede update, which takes its edition, and installed_files_ must
// follow base, because it moves from the list base is published from.
UpdateWorld::UpdateWorld(const fs::path& where, Files installed, Files later, const std::string& filesystem)
    : root(where),
      dest(where / "games" / "game"),
      store(shared_test_ca(), store_options()),
      base(store.publish_files(installed)),
      update(
          store.publish(store.builder().build(later, {.id = "", .editionId = base.editionId, .version = "1.1.0"}))),
      env(std::make_shared<SwitchedDiskEnv>(quiet, filesystem)),
      installed_files_(std::move(installed)) {
  variables->set("LOCALAPPDATA", (root / "data").string());
  variables->set("KESTRUNE_API_BASE_URL", store.base_url());
  variables->set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", store.manifest_public_key_pem());
  variables->set("KESTRUNE_ACCESS_TOKEN", std::string(FakeStore::kDefaultToken));
  lib::StartupOptions startup;
  startup.env = env;
  startup.transport.extra_roots_pem = shared_test_ca().certificate_pem();
  FakeStore::map_host(startup.transport, FakeStore::kApiHost, store.port());
  for (const auto& mapping : objects.connect_to()) startup.transport.connect_to.push_back(mapping);
  auto built = lib::setup_runtime_state(variables, startup);
  if (!built) throw std::runtime_error("setup failed: " + built.error());
  runtime = std::move(*built);
  reset();
}

// Rebuilds dest and its saved record; the runtime and the published releases stay. The session id
// has a fixed seed, so each reset produces the same manifest.
void UpdateWorld::reset() {
  fs::remove_all(dest);
  write_tree(dest.string(), installed_files_);
  installation::InstalledManifest manifest;
  manifest.schemaVersion = 1;
  manifest.sessionId = session_id(uuid_from("installed session"));
  manifest.releaseId = release_id(base.id);
  manifest.editionId = edition_id(base.editionId);
  manifest.version = base.version;
  manifest.manifestSha256 = digest(base.manifest.sha256);
  for (const auto& f : base.files) manifest.files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  write_tree(dest.string(),
             {{".kestrune/installed-manifest.json", *installation::serialize_installed_manifest(manifest)}});
  // Copied from the manifest just written, so that the record and the installation on disk agree
  // on session, release and digest.
  const local_state::DownloadInstallationState record{manifest.sessionId, manifest.releaseId,
                                                      manifest.manifestSha256, dest.string(),
                                                      local_state::DownloadInstallationStatus::CONFIRMED};
  if (!runtime->state->store->upsert_download_state(record)) throw std::runtime_error("record not saved");
  store.forget_sessions();
}

const Release& UpdateWorld::offer_upgrade(const Files& files) {
  const Release& upgrade = store.publish_files(files, {.id = "", .editionId = "", .version = "2.0.0"});
  store.set_upgrade_target(upgrade.id);
  store.mark_purchase_complete();
  return upgrade;
}

namespace {

lib::TransferJobResult prepare_on(SwitchedDiskEnv& env, platform::FileSystem& disk,
                                  const lib::DownloaderRuntime& runtime, update::ChangeKind kind) {
  env.use(disk);
  auto done = lib::run_change_preparation(kind, runtime, [](const download_engine::TransferProgress&) {});
  // Switched back once the job is done, so that later work through env meets the real disk and not
  // the caller's.
  env.use(platform::posix_file_system());
  return done;
}

}  // namespace

lib::TransferJobResult UpdateWorld::prepare_update(platform::FileSystem& disk) {
  return prepare_on(*env, disk, *runtime, update::ChangeKind::Update);
}

lib::TransferJobResult UpdateWorld::prepare_upgrade(platform::FileSystem& disk) {
  return prepare_on(*env, disk, *runtime, update::ChangeKind::Upgrade);
}

fs::path UpdateWorld::session_dir(const std::string& session) const {
  return dest / ".kestrune" / "update-staging" / session;
}

std::map<std::string, std::string> UpdateWorld::session_files(const std::string& session) const {
  return snapshot(session_dir(session).string());
}

std::map<std::string, std::string> UpdateWorld::live_files() const {
  auto live = snapshot(dest.string());
  // Without a trailing slash the prefix drops the staging folder's own entry too. The rest of
  // .kestrune stays, so a changed installed manifest shows up here, unlike in files_below.
  std::erase_if(live, [](const auto& entry) { return entry.first.starts_with(".kestrune/update-staging"); });
  return live;
}

std::vector<std::string> UpdateWorld::lacking_objects() const {
  std::set<std::pair<std::string, std::uint64_t>> have;
  for (const auto& f : base.files) have.emplace(f.sha256.hex(), f.sizeBytes);
  std::vector<std::string> ids;
  for (const auto& o : update.objects) {
    if (!have.contains({o.sha256, o.sizeBytes})) ids.push_back(o.storageObjectId);
  }
  return ids;
}

}  // namespace kestrune::testing
