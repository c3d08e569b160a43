// The apply, rollback, offers and checkout commands in this process, on a
// runtime from the real setup hook that reaches an in-process fake store
// over TLS (testing::UpdateWorld), with the user's own files in the
// installation; each session is prepared by the preparation job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "installation/installed_manifest.h"
#include "lib/change_commands.h"
#include "lib/saved_installation_commands.h"
#include "lib/update_check_commands.h"
#include "lib/update_preparation_job.h"
#include "lib/update_session.h"
#include "support/fake_store.h"
#include "support/fault_injecting_file_system.h"
#include "support/game_writes.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/prepared_session.h"
#include "support/release_promise.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_world.h"
#include "update/content_checks.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/staging.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Endpoint;
using testing::ScriptedAnswer;
using update::ChangeKind;

testing::FileList first_files() {
  return {{"bin/game.exe", "game v1"}, {"data/level1.pak", "level one"}, {"data/level2.pak", "level two"},
          {"Maps/Old.map", "old map"}, {"docs/readme.txt", "read me"},   {"docs/licence.txt", "licence"},
          {"shared/a.bin", "shared"},  {"shared/b.bin", "shared"}};
}

testing::FileList update_files() {
  // A kept file, a changed one, a new one, a removed one, one whose content
  // moves to another path, one whose path changes letter case with its
  // content, and a new file where the user keeps a folder.
  return {{"bin/game.exe", "game v2"},
          {"data/level1.pak", "level one"},
          {"data/level2.pak", "level two, fixed"},
          {"data/level3.pak", "level three"},
          {"docs/readme.txt", "read me"},
          {"shared/a.bin", "shared"},
          {"maps/old.map", "old map, new"},
          {"moved/licence.txt", "licence"},
          {"saves", "a release file where the user keeps a folder"}};
}

testing::FileList upgrade_files() {
  auto files = update_files();
  files.push_back({"deluxe/art.pak", "deluxe art"});
  return files;
}

// A record of what the host was asked to open.
class RecordingHost final : public host::Host {
 public:
  void build_app_context() override {}
  int run_event_loop(const std::function<std::expected<void, std::string>()>&,
                     const std::function<bool(host::Call)>&) override {
    return 0;
  }
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (fails) return std::unexpected("could not open " + url);
    return {};
  }
  std::vector<std::string> opened;
  bool fails = false;
};

struct Prepared {
  download_api::AvailableResolution resolution;
  update::UpdatePlan plan;
};

struct Installation {
  testing::TempDir tmp;
  testing::UpdateWorld world;
  const testing::Release& v1 = world.base;
  const testing::Release& v2 = world.update;
  const testing::Release& v3 = world.offer_upgrade(upgrade_files());
  std::shared_ptr<lib::DownloaderRuntime>& runtime = world.runtime;
  std::shared_ptr<platform::MapEnvironment>& variables = world.variables;
  testing::FaultInjectingFileSystem faulty;
  const std::string destination = world.dest.string();
  std::map<std::string, std::string> original;  // the first installation with the user's files

  explicit Installation(testing::FileList first = first_files(), testing::FileList update = update_files())
      : world(tmp / "world", std::move(first), std::move(update)) {
    write_users_files();
    original = tree();
    world.store.clear_requests();
  }

  // The user's own files: a save folder where the update puts a file, and
  // a file nothing touches.
  void write_users_files() {
    testing::write_tree(destination, {{"saves/slot1.sav", "the user's game"}, {"notes.txt", "the user's notes"}});
  }

  // The installation as it was made, with no session in it, its record
  // CONFIRMED: the next case of a table that shares one world.
  void start_over() {
    world.reset();
    write_users_files();
    world.store.clear_requests();
  }

  std::map<std::string, std::string> tree() const {
    return testing::files_only(testing::installation_snapshot(destination));
  }

  // The release's files as a folder that ignores letter case holds them
  // (the folder keeps the spelling it has), with the user's notes.
  std::map<std::string, std::string> release_tree(const testing::Release& release) const {
    std::map<std::string, std::string> out{{"notes.txt", "the user's notes"}};
    for (const auto& file : release.files) {
      std::string path = file.path;
      if (path.starts_with("maps/")) path.replace(0, 4, "Maps");
      out[path] = release.object(file.storageObjectId)->bytes;
    }
    return out;
  }

  local_state::DownloadInstallationState record() const { return **lib::load_download_state(*runtime->state); }

  installation::InstalledManifest live() const {
    return *installation::read_installed_manifest(installation::InstallationRoot(destination), *world.env);
  }

  // Prepared by the preparation job, and its plan rebuilt the way every
  // command of the session rebuilds it.
  Prepared prepare(ChangeKind kind) {
    auto prepared = kind == ChangeKind::Update ? world.prepare_update() : world.prepare_upgrade();
    if (!prepared || prepared->status != download_api::DownloadStatus::PreparedLocal)
      throw std::runtime_error("preparation");
    const auto current = live();
    auto resolution = lib::resolve_change(*runtime, kind, current);
    if (!resolution || !std::holds_alternative<download_api::AvailableResolution>(*resolution)) {
      throw std::runtime_error("no change to prepare");
    }
    auto session = lib::plan_change_session(kind, installation::InstallationRoot(destination), current,
                                            std::get<download_api::AvailableResolution>(*resolution), *world.env);
    if (!session) throw std::runtime_error("plan");
    world.store.clear_requests();
    return Prepared{std::move(session->resolution), std::move(session->plan)};
  }

  // A prepared update applied while the store refuses its completion: the
  // release's files in place, the record INSTALLED_LOCAL.
  struct Unconfirmed {
    Prepared prepared;
    std::string session;
    std::string first_session;  // the record's before the apply
  };
  Unconfirmed apply_unconfirmed() {
    Unconfirmed u{prepare(ChangeKind::Update), {}, record().sessionId.str()};
    u.session = u.prepared.resolution.download.sessionId.str();
    world.store.script(Endpoint::Complete, ScriptedAnswer::with(503));
    if (lib::apply_update_task(u.session, *runtime)) throw std::runtime_error("the store confirmed the apply");
    return u;
  }

  void use_faults() { world.env->use(faulty); }
  void use_disk() { world.env->use(platform::posix_file_system()); }
};

// The process dies at the first `op` on a path holding `fragment`: that call
// and every one after it fail, the undoing of a failed step's changes
// included, as nothing more happens once a process is gone.
void die_at(testing::FaultInjectingFileSystem& disk, testing::FsOp op, std::string fragment) {
  auto dead = std::make_shared<std::atomic<bool>>(false);
  disk.add_rule([=](testing::FsOp o, std::string_view path) {
    if (o == op && path.find(fragment) != std::string_view::npos) dead->store(true);
    return dead->load() ? EIO : 0;
  });
}

// A confirmed record names the release the installation holds, byte for
// byte: the update of `session`, or the release before it, recorded by
// `first_session`.
void expect_holds_its_record(const Installation& f, const std::string& session, const std::string& first_session,
                             std::string_view after) {
  SCOPED_TRACE(after);
  const auto record = f.record();
  if (record.status != local_state::DownloadInstallationStatus::CONFIRMED) return;
  if (record.sessionId.str() == session) {
    EXPECT_EQ(f.tree(), f.release_tree(f.v2));
  } else {
    EXPECT_EQ(record.sessionId.str(), first_session);
    EXPECT_EQ(f.tree(), f.original);
  }
}

// The promise as the installation's record, its two releases and what the
// user (and, in `written`, the game) wrote make it.
testing::PromiseScene promise_scene(const Installation& f, const std::string& session,
                                    const std::string& first_session,
                                    const std::map<std::string, std::string>& written = {}) {
  const auto release = [](const testing::Release& r, const std::string& id) {
    testing::PromisedRelease out{id, r.id, r.manifest.sha256, {}, {}};
    for (const auto& file : r.files) out.files[file.path] = r.object(file.storageObjectId)->bytes;
    return out;
  };
  testing::PromiseScene scene{f.destination,
                              {release(f.v1, first_session), release(f.v2, session)},
                              std::nullopt,
                              written,
                              f.world.env->lines()};
  scene.written.emplace("saves/slot1.sav", "the user's game");
  scene.written.emplace("notes.txt", "the user's notes");
  const auto record = f.record();
  scene.record = testing::SavedRecord::of(record);
  return scene;
}

// The promise after a command: a step may stand begun, not torn.
void expect_promise(const Installation& f, const std::string& session, const std::string& first_session,
                    std::string_view after, testing::Moment moment = testing::Moment::AfterAFailure,
                    const std::map<std::string, std::string>& written = {}) {
  SCOPED_TRACE(after);
  testing::expect_promise_kept(promise_scene(f, session, first_session, written), moment);
}

// Every command the page can send on the installation, one after the
// other: the confirmation, the check, the apply and the rollback of the
// session; after each, the promise holds, and, where nothing else wrote in
// the installation, a confirmed record names the release the files are,
// byte for byte.
void send_every_page_command(Installation& f, const std::string& session, const std::string& first_session,
                             const std::map<std::string, std::string>& written = {}) {
  const auto after = [&](std::string_view command) {
    if (written.empty()) expect_holds_its_record(f, session, first_session, command);
    expect_promise(f, session, first_session, command, testing::Moment::AfterAFailure, written);
  };
  (void)lib::confirm_installation_task(*f.runtime);
  after("confirm");
  (void)lib::check_update_task(*f.runtime);
  after("check");
  (void)lib::apply_update_task(session, *f.runtime);
  after("apply");
  (void)lib::rollback_update_task(session, *f.runtime);
  after("rollback");
}

json answer_of(const lib::CommandResult& result) {
  if (!result) return json{{"error", std::string(lib::job_error_code(result.error()))}};
  return json{{"ok", json::parse(*result)}};
}

json record_json(const std::string& session, const testing::Release& release, const std::string& destination,
                 const std::string& status) {
  return json{{"sessionId", session},
              {"releaseId", release.id},
              {"manifestSha256", release.manifest.sha256},
              {"destination", destination},
              {"status", status}};
}

TEST(ApplyCommand, AppliesRecordsAndCompletesAnUpdate) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Update);
  const std::string session = p.resolution.download.sessionId.str();
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"ok", record_json(session, f.v2, f.destination, "CONFIRMED")}}));
  // The release's files, the user's file untouched; the folder of the user's
  // saves, where the release puts a file, moved aside whole.
  auto expected = f.release_tree(f.v2);
  EXPECT_EQ(f.tree(), expected);
  EXPECT_EQ(testing::snapshot(p.plan.backupDir + "/saves"),
            (std::map<std::string, std::string>{{"slot1.sav", "the user's game"}}));
  // One completion, of the new session; the session's downloads are gone.
  ASSERT_EQ(f.world.store.requests(Endpoint::Complete).size(), 1u);
  EXPECT_NE(f.world.store.requests(Endpoint::Complete)[0].target.find(session), std::string::npos);
  EXPECT_FALSE(fs::exists(p.plan.stagingDir + "/objects"));
  EXPECT_FALSE(fs::exists(p.plan.stagingDir + "/prepared"));
  EXPECT_TRUE(fs::exists(p.plan.journalPath));
  EXPECT_TRUE(f.world.store.protocol_violations().empty());
}

TEST(ApplyCommand, ACompletionTheStoreRefusedIsFinishedByTheSameCommand) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Update);
  const std::string session = p.resolution.download.sessionId.str();
  f.world.store.script(Endpoint::Complete, ScriptedAnswer::with(503));
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)), (json{{"error", "DOWNLOAD_API_UNAVAILABLE"}}));
  EXPECT_EQ(answer_of(lib::CommandResult(local_state::serialize_download_state(f.record()))),
            (json{{"ok", record_json(session, f.v2, f.destination, "INSTALLED_LOCAL")}}));
  EXPECT_EQ(f.tree(), f.release_tree(f.v2));

  // Again: only the completion is asked for, and nothing moves.
  f.world.store.clear_requests();
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"ok", record_json(session, f.v2, f.destination, "CONFIRMED")}}));
  const auto requests = f.world.store.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoint, Endpoint::Complete);
  EXPECT_EQ(f.tree(), f.release_tree(f.v2));
}

TEST(RollbackCommand, GivesBackTheReleaseTheStoreHasNotConfirmed) {
  Installation f;
  const auto [p, session, first_session] = f.apply_unconfirmed();

  f.world.store.clear_requests();
  EXPECT_EQ(answer_of(lib::rollback_update_task(session, *f.runtime)),
            (json{{"ok", record_json(first_session, f.v1, f.destination, "CONFIRMED")}}));
  EXPECT_EQ(f.tree(), f.original);
  EXPECT_FALSE(fs::exists(p.plan.stagingDir));
  EXPECT_FALSE(fs::exists(p.plan.backupDir));
  EXPECT_TRUE(f.world.store.requests(Endpoint::Complete).empty());
  // Over: a second one is refused.
  EXPECT_EQ(answer_of(lib::rollback_update_task(session, *f.runtime)),
            (json{{"error", "UPDATE_ROLLBACK_NOT_ALLOWED"}}));
}

TEST(RollbackCommand, AnUpgradeTheStoreCouldNotConfirmGoesBackToTheFormerEdition) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Upgrade);
  const std::string session = p.resolution.download.sessionId.str();
  const std::string first_session = f.record().sessionId.str();
  f.world.store.script(Endpoint::Complete, ScriptedAnswer::with(503));
  EXPECT_EQ(answer_of(lib::apply_upgrade_task(session, *f.runtime)),
            (json{{"error", "UPGRADE_REMOTE_CONFIRMATION_FAILED"}}));
  EXPECT_EQ(f.record().status, local_state::DownloadInstallationStatus::INSTALLED_LOCAL);
  EXPECT_EQ(f.live().editionId, f.v3.editionId);
  EXPECT_EQ(f.tree(), f.release_tree(f.v3));

  EXPECT_EQ(answer_of(lib::rollback_upgrade_task(session, *f.runtime)),
            (json{{"ok", record_json(first_session, f.v1, f.destination, "CONFIRMED")}}));
  EXPECT_EQ(f.live().editionId, f.v1.editionId);
  EXPECT_EQ(f.tree(), f.original);
}

// An apply that stopped between the manifest's swap and its last marker: the
// record still names the former release, confirmed. Called again, the apply
// finishes first, and the record names the live release before the store is
// asked, so that a refused completion still leaves a rollback possible.
TEST(ApplyCommand, AnApplyStoppedBeforeItsLastMarkerIsFinishedAndStaysReversible) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Update);
  const std::string session = p.resolution.download.sessionId.str();
  const local_state::DownloadInstallationState former = f.record();
  die_at(f.faulty, testing::FsOp::OpenWritable, ".applied.marker.tmp");
  f.use_faults();
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"error", "INSTALLATION_FILESYSTEM_UNAVAILABLE"}}));
  f.use_disk();
  EXPECT_EQ(f.record(), former);
  EXPECT_EQ(f.live().sessionId, session);
  EXPECT_FALSE(fs::exists(p.plan.marker(update::Marker::Applied)));

  f.world.store.script(Endpoint::Complete, ScriptedAnswer::with(503));
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)), (json{{"error", "DOWNLOAD_API_UNAVAILABLE"}}));
  EXPECT_EQ(answer_of(lib::CommandResult(local_state::serialize_download_state(f.record()))),
            (json{{"ok", record_json(session, f.v2, f.destination, "INSTALLED_LOCAL")}}));
  EXPECT_TRUE(fs::exists(p.plan.marker(update::Marker::Applied)));

  EXPECT_EQ(answer_of(lib::rollback_update_task(session, *f.runtime)),
            (json{{"ok", record_json(former.sessionId.str(), f.v1, f.destination, "CONFIRMED")}}));
  EXPECT_EQ(f.tree(), f.original);
}

// A rollback that restored the files but did not save the record: confirm
// refuses to tell the store that the record's release is installed (the
// installation is not that release: the rollback is to be finished), a new
// apply is refused, and the rollback command finishes the rollback.
TEST(RollbackCommand, ARollbackStoppedBeforeItsRecordIsFinishedByTheSameCommand) {
  Installation f;
  const auto [p, session, first_session] = f.apply_unconfirmed();
  const download_api::ResolvedDownload& target = p.resolution.download;
  const auto previous = update::read_previous_manifest(p.plan.root, p.plan.sessionId, *f.world.env);
  ASSERT_TRUE(previous);
  ASSERT_TRUE(update::rollback_update(p.plan, *previous, target.files, target, *f.world.env));
  EXPECT_EQ(f.tree(), f.original);
  EXPECT_EQ(f.record().status, local_state::DownloadInstallationStatus::INSTALLED_LOCAL);

  f.world.store.clear_requests();
  EXPECT_EQ(answer_of(lib::confirm_installation_task(*f.runtime)),
            (json{{"error", "INSTALLATION_PAYLOAD_INCOMPLETE"}}));
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"error", "UPDATE_CONFIRMED_INSTALLATION_REQUIRED"}}));
  EXPECT_TRUE(f.world.store.requests(Endpoint::Complete).empty());

  EXPECT_EQ(answer_of(lib::rollback_update_task(session, *f.runtime)),
            (json{{"ok", record_json(first_session, f.v1, f.destination, "CONFIRMED")}}));
  EXPECT_EQ(f.tree(), f.original);
  EXPECT_FALSE(fs::exists(p.plan.stagingDir));
  EXPECT_FALSE(fs::exists(p.plan.backupDir));
}

// An apply stopped after it moved the installed manifest aside: the next
// call reads the session's previous manifest instead and carries on.
TEST(ApplyCommand, TheFullRoadFallsBackToThePreviousManifest) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Update);
  const std::string session = p.resolution.download.sessionId.str();
  die_at(f.faulty, testing::FsOp::RenameNoReplace, "/prepared/");
  f.use_faults();
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"error", "INSTALLATION_FILESYSTEM_UNAVAILABLE"}}));
  f.use_disk();
  EXPECT_FALSE(fs::exists(installation::InstallationRoot(f.destination).installed_manifest()));

  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
            (json{{"ok", record_json(session, f.v2, f.destination, "CONFIRMED")}}));
  EXPECT_EQ(f.tree(), f.release_tree(f.v2));
}

// A move the kernel refuses half-way (a file made immutable, a mount the
// questions before did not see): what the apply moved goes back, the
// installation and its record are the confirmed release again, and once
// the obstacle is gone the same apply goes through.
TEST(ApplyCommand, AMoveRefusedHalfWayPutsBackWhatTheApplyMoved) {
  for (const int refusal : {EPERM, EXDEV}) {
    SCOPED_TRACE(refusal);
    Installation f;
    const auto p = f.prepare(ChangeKind::Update);
    const std::string session = p.resolution.download.sessionId.str();
    const local_state::DownloadInstallationState former = f.record();
    const auto manifest = testing::read_file(installation::InstallationRoot(f.destination).installed_manifest());
    f.faulty.fail_on(testing::FsOp::RenameNoReplace, "/prepared/maps/", refusal);
    f.use_faults();
    EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
              (json{{"error", "INSTALLATION_FILESYSTEM_UNAVAILABLE"}}));
    f.use_disk();
    EXPECT_EQ(f.record(), former);
    EXPECT_EQ(f.tree(), f.original);
    EXPECT_EQ(testing::read_file(installation::InstallationRoot(f.destination).installed_manifest()), manifest);
    // Nothing of the call is left but the session as the preparation left it.
    EXPECT_FALSE(fs::exists(p.plan.backupDir));
    for (const auto marker : {update::Marker::Applying, update::Marker::MovedAside, update::Marker::Applied}) {
      EXPECT_FALSE(fs::exists(p.plan.marker(marker)));
    }
    EXPECT_TRUE(f.world.store.requests(Endpoint::Complete).empty());

    f.faulty.clear_rules();
    EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)),
              (json{{"ok", record_json(session, f.v2, f.destination, "CONFIRMED")}}));
    EXPECT_EQ(f.tree(), f.release_tree(f.v2));
  }
}

// A rollback killed anywhere (the process dies after any of its changes,
// its clean-up included), and then every command the page can send on that
// installation, one after the other: the confirmation, the check, the
// apply and the rollback of the session. None ever records a release the
// files are not: a confirmed record names the release the installation
// holds, byte for byte. The rollback then ends the installation on one
// release: the former one, or, when the apply's completion went through
// before a file had moved, the applied one.
TEST(RollbackKill, NoCommandAfterAKillRecordsAReleaseTheFilesAreNot) {
  const auto total = testing::every_interruption({testing::kDies}, [](testing::InterruptedDisk& disk) {
    Installation f;
    const auto [p, session, first_session] = f.apply_unconfirmed();
    const auto holds_its_record = [&](std::string_view after) {
      expect_holds_its_record(f, session, first_session, after);
    };
    f.world.env->use(disk.files);
    (void)lib::rollback_update_task(session, *f.runtime);
    f.use_disk();
    holds_its_record("the killed rollback");
    expect_promise(f, session, first_session, "the killed rollback", testing::moment_after(disk));

    send_every_page_command(f, session, first_session);
    EXPECT_EQ(f.record().status, local_state::DownloadInstallationStatus::CONFIRMED);
    expect_promise(f, session, first_session, "the end", testing::Moment::Settled);
  });
  EXPECT_GT(total, 30u);
}

// A release small enough for a table of every pair of cuts of one command
// that still takes every kind of step a rollback puts back: a file that
// changes, a file that becomes a folder, and a new file where the user keeps
// a folder.
testing::FileList every_step_first_files() { return {{"bin/game.exe", "game v1"}, {"x", "x is a file"}}; }
testing::FileList every_step_update_files() {
  return {{"bin/game.exe", "game v2"},
          {"x/y", "x is a folder now"},
          {"saves", "a release file where the user keeps a folder"}};
}

// The installation and its metadata folder as a byte-for-byte picture
// (modes included), without the update sessions' own folders: what the
// commands after a change leave there differs with the state they found.
std::map<std::string, std::string> installation_without_sessions(const Installation& f) {
  auto tree = testing::snapshot_with_modes(f.destination);
  std::erase_if(tree, [](const auto& entry) {
    return entry.first.starts_with(".kestrune/update-staging/") ||
           entry.first.starts_with(".kestrune/update-backups/");
  });
  return tree;
}

// The undo's own failures at the command level: a rollback whose k-th
// mutating call fails, the process alive, and whose putting back of what
// it changed then fails at the j-th mutating call after it, or dies after
// it; then every command the page can send, the rollback last. None ever
// records a release the files are not, and the installation ends byte for
// byte where an uninterrupted rollback leaves it (or, when the apply's
// completion went through before anything had moved, where the confirmed
// apply does), with no temporary left in its metadata folder. The cases
// share one world, started over for each; split by cut and k for ctest to
// run the parts side by side.
class RollbackCommandUndoCut : public ::testing::TestWithParam<testing::TablePart> {};

TEST_P(RollbackCommandUndoCut, NoCommandAfterItRecordsAReleaseTheFilesAreNot) {
  Installation f(every_step_first_files(), every_step_update_files());
  // Uninterrupted: the rollback, or the apply confirmed.
  std::string first_session;
  std::map<std::string, std::string> rolled_back, applied;
  {
    const auto u = f.apply_unconfirmed();
    first_session = u.first_session;
    ASSERT_TRUE(lib::rollback_update_task(u.session, *f.runtime));
    ASSERT_EQ(f.tree(), f.original);
    rolled_back = installation_without_sessions(f);
    f.start_over();
    ASSERT_TRUE(lib::apply_update_task(f.apply_unconfirmed().session, *f.runtime));
    ASSERT_EQ(f.tree(), f.release_tree(f.v2));
    applied = installation_without_sessions(f);
  }

  const auto total = testing::every_interruption(
      {GetParam().cut},
      [&](testing::InterruptedDisk& disk) {
        f.start_over();
        const auto [p, session, first] = f.apply_unconfirmed();
        ASSERT_EQ(first, first_session);
        const auto holds_its_record = [&](std::string_view after) {
          expect_holds_its_record(f, session, first_session, after);
        };
        f.world.env->use(disk.files);
        (void)lib::rollback_update_task(session, *f.runtime);
        f.use_disk();
        holds_its_record("the cut rollback");
        expect_promise(f, session, first_session, "the cut rollback", testing::moment_after(disk));
        EXPECT_EQ(testing::torn_markers(p.plan), std::vector<std::string>{});
        EXPECT_TRUE(update::read_manifest_file(installation::InstallationRoot(f.destination).installed_manifest(),
                                               *f.world.env))
            << "no whole installed manifest";

        send_every_page_command(f, session, first_session);
        const auto record = f.record();
        EXPECT_EQ(record.status, local_state::DownloadInstallationStatus::CONFIRMED);
        const bool on_update = record.sessionId.str() == session;
        SCOPED_TRACE(on_update ? "ended on the update" : "ended on the release before");
        EXPECT_EQ(testing::differences(installation_without_sessions(f), on_update ? applied : rolled_back),
                  std::vector<std::string>{});
        expect_promise(f, session, first_session, "the end", testing::Moment::Settled);
      },
      GetParam().rounds);
  EXPECT_GT(total, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    RollbackKill, RollbackCommandUndoCut,
    ::testing::ValuesIn(testing::table_parts({testing::kFailsThenFails, testing::kFailsThenDies}, 3)),
    testing::table_part_name);

// The same for the apply, the store confirming it: an apply whose k-th
// mutating call fails and whose putting back then fails at the j-th call
// after it, or dies after it; then the same apply again, and every command
// the page can send. None ever records a release the files are not, and
// the installation ends byte for byte where an uninterrupted apply leaves
// it, with no temporary left in its metadata folder.
class ApplyCommandUndoCut : public ::testing::TestWithParam<testing::TablePart> {};

TEST_P(ApplyCommandUndoCut, NoCommandAfterItRecordsAReleaseTheFilesAreNot) {
  Installation f(every_step_first_files(), every_step_update_files());
  const std::string first_session = f.record().sessionId.str();
  std::map<std::string, std::string> applied;
  {
    const auto p = f.prepare(ChangeKind::Update);
    ASSERT_TRUE(lib::apply_update_task(p.resolution.download.sessionId.str(), *f.runtime));
    ASSERT_EQ(f.tree(), f.release_tree(f.v2));
    applied = installation_without_sessions(f);
  }

  const auto total = testing::every_interruption(
      {GetParam().cut},
      [&](testing::InterruptedDisk& disk) {
        f.start_over();
        const auto p = f.prepare(ChangeKind::Update);
        const std::string session = p.resolution.download.sessionId.str();
        f.world.env->use(disk.files);
        (void)lib::apply_update_task(session, *f.runtime);
        f.use_disk();
        // An apply stopped halfway keeps the record it found, over files it
        // set aside: the check and the preparation find the apply and lead
        // to its end.
        EXPECT_EQ(testing::torn_markers(p.plan), std::vector<std::string>{});
        expect_promise(f, session, first_session, "the cut apply", testing::moment_after(disk));

        const auto again = lib::apply_update_task(session, *f.runtime);
        ASSERT_TRUE(again) << lib::job_error_code(again.error());
        expect_holds_its_record(f, session, first_session, "the same apply again");
        send_every_page_command(f, session, first_session);
        const auto record = f.record();
        EXPECT_EQ(record.status, local_state::DownloadInstallationStatus::CONFIRMED);
        EXPECT_EQ(record.sessionId.str(), session);
        EXPECT_EQ(testing::differences(installation_without_sessions(f), applied), std::vector<std::string>{});
        expect_promise(f, session, first_session, "the end", testing::Moment::Settled);
      },
      GetParam().rounds);
  EXPECT_GT(total, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    ApplyKill, ApplyCommandUndoCut,
    ::testing::ValuesIn(testing::table_parts({testing::kFailsThenFails, testing::kFailsThenDies}, 3)),
    testing::table_part_name);

// The game writes while the apply or the rollback command runs: right after
// each change the step makes to a path of the installation, the game saves
// that path (a new file renamed over it) or writes it in place, and in some
// rows the mutating call after the write fails too. Then the same command
// runs again, and every command the page can send: after each, the promise
// holds (the record and the live manifest name one release, every file of
// it stands but where the game wrote, and what the game wrote is kept), and
// at the end no step stands begun and no temporary is left.
class CommandGameWrites : public ::testing::TestWithParam<testing::GameWriteRow> {};

TEST_P(CommandGameWrites, ThePromiseHoldsThroughEveryCommandThePageSends) {
  const testing::GameWriteRow row = GetParam();
  Installation f;
  const std::string first_session = f.record().sessionId.str();
  std::size_t cases = 0;
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("the game writes after change " + std::to_string(n));
    f.start_over();
    const std::string session = row.rollback ? f.apply_unconfirmed().session
                                             : f.prepare(ChangeKind::Update).resolution.download.sessionId.str();
    const auto step = [&] {
      return row.rollback ? lib::rollback_update_task(session, *f.runtime)
                          : lib::apply_update_task(session, *f.runtime);
    };
    testing::FaultInjectingFileSystem disk;
    testing::GameWriter game(disk, f.destination, n, row);
    f.world.env->use(disk);
    const auto first = step();
    f.use_disk();
    if (game.changes() < n) break;  // past the last change
    const auto written = game.written();
    if (written.empty()) continue;
    ++cases;
    SCOPED_TRACE("at " + written.begin()->first +
                 (first ? std::string(", the step went through")
                        : ", the step answered " + std::string(lib::job_error_code(first.error()))));
    expect_promise(f, session, first_session, "the step", testing::Moment::AfterAFailure, written);
    (void)step();
    expect_promise(f, session, first_session, "the same step again", testing::Moment::AfterAFailure, written);
    send_every_page_command(f, session, first_session, written);
    expect_promise(f, session, first_session, "the end", testing::Moment::Settled, written);
    if (HasFailure()) return;
  }
  EXPECT_GT(cases, 10u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandGameWrites, ::testing::ValuesIn(testing::every_game_write_row()),
                         [](const auto& row) { return testing::game_write_row_name(row.param); });

TEST(ApplyCommand, RefusesAnotherSessionOrARecordItCannotUse) {
  Installation f;
  const auto p = f.prepare(ChangeKind::Update);
  const std::string session = p.resolution.download.sessionId.str();
  const auto before = testing::tree_state(f.destination);
  EXPECT_EQ(answer_of(lib::apply_update_task("0f8fad5b-d9cb-469f-a165-70867728950e", *f.runtime)),
            (json{{"error", "UPDATE_SESSION_MISMATCH"}}));
  // An update's session applied as an upgrade breaks the edition rule.
  EXPECT_EQ(answer_of(lib::apply_upgrade_task(session, *f.runtime)), (json{{"error", "UPGRADE_SESSION_MISMATCH"}}));
  EXPECT_EQ(answer_of(lib::rollback_update_task(session, *f.runtime)),
            (json{{"error", "UPDATE_ROLLBACK_NOT_ALLOWED"}}));
  EXPECT_EQ(testing::tree_state(f.destination), before);

  // Nothing newer: the store's "up to date" is the update's own code.
  auto record = f.record();
  f.world.store.script(
      Endpoint::ResolveUpdate,
      ScriptedAnswer::with(200,
                           json{{"status", "UP_TO_DATE"},
                                {"release", {{"id", f.v1.id}, {"editionId", f.v1.editionId}, {"version", "1.0.0"}}}}
                               .dump()));
  EXPECT_EQ(answer_of(lib::apply_update_task(session, *f.runtime)), (json{{"error", "UPDATE_NOT_AVAILABLE"}}));
  EXPECT_EQ(f.record(), record);
  EXPECT_EQ(testing::tree_state(f.destination), before);
}

TEST(UpgradeOffers, ListedForTheMarketOfTheSettingsWhichAreCheckedFirst) {
  Installation f;
  const download_api::EditionUpgradeOffer deluxe{"offer-1", f.v3.editionId, "Edición Deluxe", 150000, "USD", "UY"};
  f.world.store.set_offers({deluxe});
  f.variables->set("KESTRUNE_UPGRADE_REGION_CODE", "UY");
  f.variables->set("KESTRUNE_UPGRADE_CURRENCY_CODE", "USD");
  EXPECT_EQ(answer_of(lib::list_upgrade_offers_task(*f.runtime)),
            (json{{"ok", json::array({{{"offerId", "offer-1"},
                                       {"targetEditionId", f.v3.editionId},
                                       {"targetEditionName", "Edición Deluxe"},
                                       {"amountMinor", 150000},
                                       {"currencyCode", "USD"},
                                       {"regionCode", "UY"}}})}}));
  ASSERT_EQ(f.world.store.requests(Endpoint::Offers).size(), 1u);
  EXPECT_EQ(f.world.store.requests(Endpoint::Offers)[0].target,
            "/api/v1/upgrades/offers/?regionCode=UY&currencyCode=USD");

  struct Case {
    std::optional<std::string> region, currency;
    std::string code;
  };
  const std::vector<Case> refused = {{"uy", "USD", "DOWNLOADER_UPGRADE_REGION_INVALID"},
                                     {"", "USD", "DOWNLOADER_UPGRADE_REGION_INVALID"},
                                     {" UY", "USD", "DOWNLOADER_UPGRADE_REGION_INVALID"},
                                     {"\xC3\x9C\xC3\x9C", "USD", "DOWNLOADER_UPGRADE_REGION_INVALID"},
                                     {"UY", "usd", "DOWNLOADER_UPGRADE_CURRENCY_INVALID"},
                                     {"UY", "EUR", "DOWNLOADER_UPGRADE_CURRENCY_INVALID"},
                                     {"u", "eur", "DOWNLOADER_UPGRADE_REGION_INVALID"}};
  RecordingHost host;
  f.world.store.clear_requests();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.code);
    f.variables->set("KESTRUNE_UPGRADE_REGION_CODE", *c.region);
    f.variables->set("KESTRUNE_UPGRADE_CURRENCY_CODE", *c.currency);
    EXPECT_EQ(answer_of(lib::list_upgrade_offers_task(*f.runtime)), (json{{"error", c.code}}));
    EXPECT_EQ(answer_of(lib::open_upgrade_checkout_task("offer-1", *f.runtime, host)), (json{{"error", c.code}}));
  }
  EXPECT_EQ(f.world.store.request_count(), 0u);
  EXPECT_TRUE(host.opened.empty());

  // Neither set: AR and ARS.
  f.variables->unset("KESTRUNE_UPGRADE_REGION_CODE");
  f.variables->unset("KESTRUNE_UPGRADE_CURRENCY_CODE");
  f.world.store.set_offers({});
  EXPECT_EQ(answer_of(lib::list_upgrade_offers_task(*f.runtime)), (json{{"ok", json::array()}}));
  EXPECT_EQ(f.world.store.requests(Endpoint::Offers)[0].target,
            "/api/v1/upgrades/offers/?regionCode=AR&currencyCode=ARS");
}

// The checkout address carries a one-time handoff: it reaches the opener,
// in the form our URL parser wrote after its checks, and nothing else.
TEST(UpgradeCheckout, OpensTheStoresAddressAndShowsItNowhere) {
  Installation f;
  const std::string secret = "handoff=9f8e7d6c5b4a";
  f.world.store.set_checkout_url("  HTTPS://Checkout.Kestrune.test/pay?" + secret + "  ");
  RecordingHost host;
  EXPECT_EQ(answer_of(lib::open_upgrade_checkout_task(std::string(testing::FakeStore::kDefaultOfferId), *f.runtime,
                                                      host)),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://checkout.kestrune.test/pay?" + secret}));
  EXPECT_EQ(f.world.store.handoff_offer_ids(),
            (std::vector<std::string>{std::string(testing::FakeStore::kDefaultOfferId)}));

  host.fails = true;
  const auto refused = lib::open_upgrade_checkout_task(std::string(testing::FakeStore::kDefaultOfferId), *f.runtime,
                                                       host);
  EXPECT_EQ(answer_of(refused), (json{{"error", "DOWNLOADER_BROWSER_UNAVAILABLE"}}));
  EXPECT_EQ(host.opened.size(), 2u);

  // An offer the store does not know: its code, and nothing opened.
  EXPECT_EQ(answer_of(lib::open_upgrade_checkout_task("unknown-offer", *f.runtime, host)),
            (json{{"error", "DOWNLOAD_ENTITLEMENT_UNAVAILABLE"}}));
  EXPECT_EQ(host.opened.size(), 2u);
}

}  // namespace
}  // namespace kestrune
