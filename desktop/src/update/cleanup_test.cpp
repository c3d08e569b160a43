#include "update/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "installation/installed_manifest.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/prepared_session.h"
#include "support/release_promise.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "update/apply.h"
#include "update/rollback.h"
#include "update/session_files.h"
#include "update/session_plan.h"
#include "update/update_journal.h"
#include "update/update_plan.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;
using testing::FileList;

// Session ids in the order a listing sorts them.
const std::string kBroken = "0a000000-0000-4000-8000-000000000000";     // no previous manifest
const std::string kLinked = "1b000000-0000-4000-8000-000000000000";     // holds a link
constexpr SessionId kCurrent = "5c000000-0000-4000-8000-000000000000";  // the session just applied
const std::string kEarlier = "fd000000-0000-4000-8000-000000000000";    // an earlier confirmed session

// The user's files an earlier session's backups hold, by relative path:
// a file that stood where the update put one, a file the user had edited,
// names no manifest could hold, and a file named like the previous manifest
// deeper down.
const FileList kUserFiles = {{"collide.txt", "the user's"},
                             {"a/edited.bin", "edited by the user"},
                             {"back\\slash.txt", "a name with a backslash"},
                             {"bad\xFF.txt", "a name that is not UTF-8"},
                             {"deep/installed-manifest.previous.json", "a user's file after all"}};
// And a link of the user's that stood where the update put a file: kept as
// the link it is, never followed.
const std::string kUserLink = "link-spot";
const std::string kUserLinkText = "a/own.bin";

// The release the installation carries, which the current session applied:
// no clean-up touches it.
const FileList kCarried = {{"a/own.bin", "own, as the current release has it"},
                           {"b/new.bin", "new in the current release"}};

installation::InstalledManifest carried_manifest() {
  auto manifest = testing::installed_manifest(kCarried, "current");
  manifest.sessionId = kCurrent;
  return manifest;
}

struct Installation {
  std::string root;
  InstallationRoot at;
  std::string backups;
  std::string staging;
  std::string earlier_backups;
  std::string current_staging;
};

Installation make_installation(const std::string& root) {
  const InstallationRoot at(root);
  testing::write_installation(root, kCarried, {}, carried_manifest());
  Installation in{root,
                  at,
                  at.update_backups(),
                  at.update_staging(),
                  at.session_backup(kEarlier),
                  at.session_staging(kCurrent)};
  // The earlier session's backups: the installation's own files of the
  // release it replaced (one of which the user had edited), and the user's.
  const auto previous = testing::installed_manifest({{"a/own.bin", "own"}, {"a/edited.bin", "original"}});
  testing::write_tree(in.earlier_backups, {{"a/own.bin", "own"}});
  testing::write_tree(in.earlier_backups, kUserFiles);
  fs::create_symlink(kUserLinkText, in.earlier_backups + "/" + kUserLink);
  testing::write_file(in.earlier_backups + "/installed-manifest.previous.json",
                      *installation::serialize_installed_manifest(previous));
  testing::write_tree(at.session_staging(kEarlier), {{"update-plan.json", "{}"}, {"objects/o", "o"}});
  // The current session: its downloads and prepared tree go, the rest stays.
  testing::write_tree(in.current_staging, {{"update-plan.json", "{}"},
                                           {"applied.marker", "m"},
                                           {"objects/o1", "o"},
                                           {"prepared/dir/empty-dir-left/.keep", ""}});
  testing::write_tree(at.session_backup(kCurrent),
                      {{"installed-manifest.previous.json", "{}"}, {"x", "current backup"}});
  // Entries that are not session folders.
  testing::write_tree(in.backups, {{"notes/readme", "n"}, {"6f000000-0000-1000-8000-000000000000/f", "v1 id"}});
  testing::write_file(in.staging + "/7a000000-0000-4000-8000-000000000000", "a plain file");
  fs::create_directories(root + "/outside");
  testing::write_file(root + "/outside/precious", "never followed");
  fs::create_directory_symlink(root + "/outside", in.staging + "/8b000000-0000-4000-8000-000000000000");
  return in;
}

// The promise every clean-up keeps: the release the installation carries
// stands whole, and each of the user's files an earlier session kept is
// found, among the backups while it is being sorted, in the rescued files
// once it has been.
testing::PromiseScene promise_of(const Installation& in) {
  testing::PromiseScene scene{in.root, {testing::promised(carried_manifest(), kCarried)}, std::nullopt, {}, {}};
  for (const auto& [path, bytes] : kUserFiles) scene.written[path] = bytes;
  return scene;
}

std::map<std::string, std::string> customer_files(const std::string& root, const std::string& session) {
  return testing::snapshot(fs::path(customer_backups_root(InstallationRoot(root))) / session);
}

std::map<std::string, std::string> user_tree() {
  return {{"a", "<dir>"},
          {"a/edited.bin", "edited by the user"},
          {"back\\slash.txt", "a name with a backslash"},
          {"bad\xFF.txt", "a name that is not UTF-8"},
          {"collide.txt", "the user's"},
          {"deep", "<dir>"},
          {"deep/installed-manifest.previous.json", "a user's file after all"},
          {kUserLink, "<link>" + kUserLinkText}};
}

void expect_reconciled(const Installation& in) {
  EXPECT_FALSE(fs::exists(in.earlier_backups));
  EXPECT_FALSE(fs::exists(in.at.session_staging(kEarlier)));
  EXPECT_EQ(customer_files(in.root, kEarlier), user_tree());
  EXPECT_EQ(testing::snapshot(in.current_staging),
            (std::map<std::string, std::string>{{"update-plan.json", "{}"}, {"applied.marker", "m"}}));
  EXPECT_TRUE(fs::exists(in.at.session_backup(kCurrent) + "/x"));
  EXPECT_TRUE(fs::exists(in.backups + "/notes/readme"));
  EXPECT_TRUE(fs::exists(in.backups + "/6f000000-0000-1000-8000-000000000000/f"));
  EXPECT_TRUE(fs::exists(in.staging + "/7a000000-0000-4000-8000-000000000000"));
  EXPECT_TRUE(fs::is_symlink(in.staging + "/8b000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(testing::read_file(in.root + "/outside/precious"), "never followed");
}

TEST(Reconcile, SortsAnEarlierSessionsBackupsAndRemovesItsFolders) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const auto in = make_installation(tmp.str());
  ASSERT_TRUE(reconcile_other_updates(in.at, kCurrent, env));
  expect_reconciled(in);
  testing::expect_promise_kept(promise_of(in), testing::Moment::Settled);
  // Again: nothing left to do.
  const auto before = testing::tree_state(in.root);
  ASSERT_TRUE(reconcile_other_updates(in.at, kCurrent, env));
  EXPECT_EQ(testing::tree_state(in.root), before);
}

TEST(Reconcile, ASessionItCannotCleanIsLeftAndTheOthersAreCleanedLinksAsThemselves) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const auto in = make_installation(tmp.str());
  testing::write_tree(in.at.session_backup(kBroken), {{"f", "no previous manifest here"}});
  testing::write_tree(in.at.session_backup(kLinked),
                      {{"installed-manifest.previous.json",
                        *installation::serialize_installed_manifest(testing::installed_manifest({}))}});
  fs::create_symlink(in.root + "/outside/precious", in.at.session_backup(kLinked) + "/a-link");
  testing::write_tree(in.at.session_staging(kLinked), {{"f", "x"}});
  fs::create_symlink(in.root + "/outside", in.at.session_staging(kLinked) + "/dir-link");

  const auto outcome = reconcile_other_updates(in.at, kCurrent, env);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), UpdateError(UpdateError::Kind::JournalMismatch));
  expect_reconciled(in);
  testing::expect_promise_kept(promise_of(in), testing::Moment::Settled);
  EXPECT_EQ(testing::read_file(in.at.session_backup(kBroken) + "/f"), "no previous manifest here");
  // The user's link is kept as a link; the session's folders go, the links
  // in them taken away as themselves.
  EXPECT_EQ(customer_files(in.root, kLinked),
            (std::map<std::string, std::string>{{"a-link", "<link>" + in.root + "/outside/precious"}}));
  EXPECT_TRUE(fs::is_symlink(customer_backups_root(in.at) + "/" + kLinked + "/a-link"));
  EXPECT_FALSE(fs::exists(in.at.session_backup(kLinked)));
  EXPECT_FALSE(fs::exists(in.at.session_staging(kLinked)));
  EXPECT_EQ(testing::snapshot(in.root + "/outside"),
            (std::map<std::string, std::string>{{"precious", "never followed"}}));
}

TEST(Reconcile, NeverReachesThroughALinkInTheWayOfTheSessionFolders) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const auto in = make_installation(tmp.str());
  // The backups root moved to another disk behind a link.
  fs::rename(in.backups, in.root + "/outside/backups");
  fs::create_directory_symlink(in.root + "/outside/backups", in.backups);
  const auto before = testing::snapshot(in.root + "/outside");
  EXPECT_EQ(reconcile_other_updates(in.at, kCurrent, env).error(), UpdateError(InstallationError::ReparsePoint));
  EXPECT_EQ(testing::snapshot(in.root + "/outside"), before);
  // The rest is cleaned all the same.
  EXPECT_FALSE(fs::exists(in.at.session_staging(kEarlier)));
}

TEST(Reconcile, AUserFileAlreadyRescuedIsDroppedOnlyWhenIdentical) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  auto in = make_installation(tmp.str());
  const std::string rescued = customer_backups_root(in.at) + "/" + kEarlier;
  testing::write_tree(rescued, {{"collide.txt", "the user's"}});
  ASSERT_TRUE(reconcile_other_updates(in.at, kCurrent, env));
  expect_reconciled(in);

  testing::TempDir other;
  in = make_installation(other.str());
  testing::write_tree(customer_backups_root(in.at) + "/" + kEarlier, {{"collide.txt", "something else"}});
  EXPECT_EQ(reconcile_other_updates(in.at, kCurrent, env).error(), UpdateError(UpdateError::Kind::JournalMismatch));
  EXPECT_EQ(testing::read_file(in.earlier_backups + "/collide.txt"), "the user's");
  EXPECT_TRUE(fs::exists(in.earlier_backups + "/installed-manifest.previous.json"));
  testing::expect_promise_kept(promise_of(in), testing::Moment::Settled);
}

TEST(Reconcile, RefusesARootOrSessionItCannotTrust) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const UpdateError invalid = UpdateError::Kind::ManifestInvalid;
  EXPECT_EQ(reconcile_other_updates(InstallationRoot("relative/root"), kCurrent, env).error(), invalid);
  EXPECT_EQ(reconcile_other_updates(InstallationRoot(tmp.str() + "/missing"), kCurrent, env).error(), invalid);
  // A session text that is no version-4 UUID gives no id; an id never filled
  // is refused as well.
  EXPECT_FALSE(SessionId::from_text("not-a-uuid"));
  EXPECT_FALSE(SessionId::from_text("6f000000-0000-1000-8000-000000000000"));
  EXPECT_EQ(reconcile_other_updates(InstallationRoot(tmp.str()), SessionId{}, env).error(), invalid);
  EXPECT_EQ(cleanup_update_dirs(InstallationRoot(tmp.str()), SessionId{}, env).error(), invalid);
  EXPECT_TRUE(reconcile_other_updates(InstallationRoot(tmp.str()), kCurrent, env));  // nothing there: nothing to do
}

// Stopped after each mutating operation in turn, then run again: the same
// end as an uninterrupted clean-up, and at every stop each of the user's
// files is either still in the backups or among the rescued files.
TEST(ReconcileKill, StoppedAfterEveryMutationThenRunAgain) {
  const auto total = testing::every_interruption({testing::kDies}, [](testing::InterruptedDisk& disk) {
    testing::TempDir tmp;
    const auto in = make_installation(tmp.str());
    const auto reconciled = reconcile_other_updates(in.at, kCurrent, disk.env);
    if (!disk.cut()) {
      ASSERT_TRUE(reconciled) << error_code(reconciled.error());
    }
    auto promise = promise_of(in);
    promise.diagnostics = disk.env.lines();
    testing::expect_promise_kept(promise, disk.cut() ? testing::Moment::AfterAKill : testing::Moment::Settled);

    const auto tree_or_nothing = [](const std::string& dir) {
      return fs::exists(dir) ? testing::snapshot(dir) : std::map<std::string, std::string>{};
    };
    const auto kept = tree_or_nothing(in.earlier_backups);
    const auto rescued = tree_or_nothing(customer_backups_root(in.at) + "/" + kEarlier);
    for (const auto& [path, content] : kUserFiles) {
      const bool somewhere = (kept.contains(path) && kept.at(path) == content) ||
                             (rescued.contains(path) && rescued.at(path) == content);
      EXPECT_TRUE(somewhere) << path;
    }
    const std::string link = "<link>" + kUserLinkText;
    EXPECT_TRUE((kept.contains(kUserLink) && kept.at(kUserLink) == link) ||
                (rescued.contains(kUserLink) && rescued.at(kUserLink) == link));
    // What remains of the backups can still be sorted.
    if (kept.contains("a/own.bin")) {
      EXPECT_TRUE(kept.contains("installed-manifest.previous.json"));
    }

    testing::QuietEnv quiet;
    ASSERT_TRUE(reconcile_other_updates(in.at, kCurrent, quiet));
    expect_reconciled(in);
    EXPECT_EQ(testing::expect_promise_kept(promise, testing::Moment::Settled), carried_manifest().releaseId.str());
  });
  EXPECT_GT(total, 10u);
}

TEST(CleanupUpdateDirs, RemovesARolledBackSessionWholeLinksAsThemselves) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string root = tmp.str();
  const InstallationRoot at(root);
  testing::write_tree(at.session_backup(kCurrent), {{"installed-manifest.previous.json", "{}"}, {"a/b", "b"}});
  testing::write_tree(at.session_staging(kCurrent), {{"rolled-back.marker", "m"}, {"objects/o", "o"}});
  testing::write_tree(at.session_staging(kEarlier), {{"update-plan.json", "{}"}});
  ASSERT_TRUE(cleanup_update_dirs(at, kCurrent, env));
  EXPECT_FALSE(fs::exists(at.session_backup(kCurrent)));
  EXPECT_FALSE(fs::exists(at.session_staging(kCurrent)));
  EXPECT_TRUE(fs::exists(at.session_staging(kEarlier)));

  // A link in the session's folders (the user's, set aside by the apply)
  // goes as itself; nothing it leads to is touched.
  testing::write_tree(at.session_backup(kCurrent), {{"a/b", "b"}});
  fs::create_directories(tmp / "outside");
  testing::write_file(tmp.str() + "/outside/precious", "p");
  fs::create_directory_symlink(tmp / "outside", at.session_backup(kCurrent) + "/a/link");
  fs::create_directory_symlink(tmp / "outside", at.session_staging(kCurrent));
  ASSERT_TRUE(cleanup_update_dirs(at, kCurrent, env));
  EXPECT_FALSE(fs::exists(at.session_backup(kCurrent)));
  EXPECT_FALSE(fs::is_symlink(at.session_staging(kCurrent)));
  EXPECT_EQ(testing::snapshot(tmp.str() + "/outside"), (std::map<std::string, std::string>{{"precious", "p"}}));

  // A link in the way of the session's folders refuses the clean-up.
  testing::write_tree(at.session_backup(kCurrent), {{"a/b", "b"}});
  fs::rename(at.update_backups(), tmp / "outside/backups");
  fs::create_directory_symlink(tmp / "outside/backups", at.update_backups());
  EXPECT_EQ(cleanup_update_dirs(at, kCurrent, env).error(), UpdateError(InstallationError::ReparsePoint));
  EXPECT_EQ(testing::read_file(tmp.str() + "/outside/backups/" + kCurrent.str() + "/a/b"), "b");
  fs::remove(at.update_backups());
  fs::rename(tmp / "outside/backups", at.update_backups());

  // A removal that fails leaves the rest for the next time.
  testing::FaultInjectingFileSystem faulty;
  faulty.fail_on(testing::FsOp::RemoveFile, "/a/b", EBUSY);
  testing::TestEnv failing(faulty);
  EXPECT_EQ(cleanup_update_dirs(at, kCurrent, failing).error(),
            UpdateError(InstallationError::FilesystemUnavailable));
  EXPECT_TRUE(fs::exists(at.session_backup(kCurrent) + "/a/b"));
}

// A session of every kind of path, applied and rolled back.
using RolledBack = testing::SessionOverOriginal;

RolledBack rolled_back_every_kind(const std::string& root, platform::Env& env) {
  RolledBack r = testing::every_kind_over_original(root, env);
  const auto& s = r.session;
  if (!apply_update(s.plan, s.target_files, s.identity, env) ||
      !rollback_update(s.plan, s.installed, s.target_files, s.identity, env)) {
    throw std::runtime_error("the apply or the rollback failed");
  }
  return r;
}

// The promise after a rollback, whatever of its clean-up has run: the
// release installed before the update stands whole, with the user's files
// at their places.
testing::PromiseScene promise_of(const RolledBack& r) {
  const testing::SessionSpec spec = testing::every_kind_of_path();
  testing::PromiseScene scene{r.session.root, testing::releases_of(r.session, spec), std::nullopt, {}, {}};
  for (const auto& [path, bytes] : spec.user_files) scene.written[path] = bytes;
  return scene;
}

void expect_installed_release_kept(const RolledBack& r, testing::Moment moment,
                                   std::vector<std::string> diagnostics = {}) {
  auto scene = promise_of(r);
  scene.diagnostics = std::move(diagnostics);
  EXPECT_EQ(testing::expect_promise_kept(scene, moment), r.session.installed.releaseId.str());
}

// The session planned afresh: its journal and an empty objects folder, no
// backups, and the installation as it was before the update.
void expect_planned_afresh(const RolledBack& r) {
  const auto& plan = r.session.plan;
  EXPECT_FALSE(fs::exists(plan.backupDir));
  EXPECT_EQ(
      testing::snapshot(plan.stagingDir),
      (std::map<std::string, std::string>{
          {"objects", "<dir>"}, {"update-plan.json", *serialize_update_journal(expected_update_journal(plan))}}));
  EXPECT_EQ(testing::files_only(testing::installation_snapshot(r.session.root)), r.original);
}

// The clean-up after a rollback (the user's link among the backups
// included), stopped after each of its mutating operations in turn: the
// next command that plans the session finishes the removal and plans it
// afresh.
TEST(RolledBackCleanupKill, StoppedAfterEveryMutationTheNextPlanFinishesIt) {
  const auto total = testing::every_interruption(
      {testing::kDies, testing::kFails}, [](testing::InterruptedDisk& disk) {
        testing::TempDir tmp;
        testing::QuietEnv quiet;
        const auto r = rolled_back_every_kind(tmp.str(), quiet);
        const auto cleaned = cleanup_update_dirs(InstallationRoot(r.session.root), r.session.plan.sessionId,
                                                 disk.env);
        if (!disk.cut()) {
          ASSERT_TRUE(cleaned) << error_code(cleaned.error());
        }
        const auto moment = !disk.cut()              ? testing::Moment::Settled
                            : disk.failed_not_died() ? testing::Moment::AfterAFailure
                                                     : testing::Moment::AfterAKill;
        expect_installed_release_kept(r, moment, disk.env.lines());

        const auto planned = write_update_plan(r.session.plan, quiet);
        ASSERT_TRUE(planned) << error_code(planned.error());
        expect_planned_afresh(r);
        expect_installed_release_kept(r, testing::Moment::Settled, disk.env.lines());
      });
  EXPECT_GT(total, 20u);
}

bool owner_may(const std::string& folder, mode_t bits) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && (st.st_mode & bits) == bits;
}

// The refusals (EACCES) an ordinary account meets in the folders at and
// below `top`, judged by their real owner's bits as the test leaves them or
// the code under test changes them (the tests run as root, whom the system
// refuses nothing): an entry is looked at in a folder its owner may search,
// taken out of a folder or renamed into one its owner may write and search,
// and a folder is listed while its owner may read and search it.
testing::FaultInjectingFileSystem::Rule owners_bits_at(const std::string& top) {
  return [top](testing::FsOp op, std::string_view path) {
    const auto needs = [&](const std::string& folder, mode_t bits) {
      const bool judged = folder == top || folder.starts_with(top + "/");
      return judged && !owner_may(folder, bits) ? EACCES : 0;
    };
    const auto parent = [](std::string_view p) { return fs::path(p).parent_path().string(); };
    switch (op) {
      case testing::FsOp::Lstat: return needs(parent(path), S_IXUSR);
      case testing::FsOp::ListDirectory: return needs(std::string(path), S_IRUSR | S_IXUSR);
      case testing::FsOp::RemoveFile:
      case testing::FsOp::RemoveDirectory: return needs(parent(path), S_IWUSR | S_IXUSR);
      case testing::FsOp::Rename:
      case testing::FsOp::RenameNoReplace: {
        const auto arrow = path.find(" -> ");
        if (const int from = needs(parent(path.substr(0, arrow)), S_IWUSR | S_IXUSR)) return from;
        return needs(parent(path.substr(arrow + 4)), S_IWUSR | S_IXUSR);
      }
      default: return 0;
    }
  };
}

// A folder of another account's, which the system never lets this user
// empty, remove or change the bits of: every path containing `fragment`.
void another_accounts(testing::FaultInjectingFileSystem& faulty, const std::string& fragment) {
  for (const auto op : {testing::FsOp::RemoveFile, testing::FsOp::RemoveDirectory, testing::FsOp::SetReadOnly}) {
    faulty.fail_on(op, fragment, EPERM);
  }
}

// The clean-up of a rolled-back session whose folders hold what the
// system refuses this user, through the rollback's own clean-up and the
// next plan of the same session, both on a disk that keeps refusing it.
// The program's own folders are opened up and removed; what is another
// account's is set aside under a name no session can have, with one
// diagnostic line, and the session is planned afresh; only when even that
// rename is refused does the session stay, the failure returned, until the
// refusal is lifted.
TEST(RolledBackCleanup, WhatItMayNotRemoveIsOpenedUpOrSetAsideAndNeverBlocksTheNextPlan) {
  enum class End : std::uint8_t { Removed, SetAside, Refused };
  struct Folders {
    std::string backups;  // the session's
    std::string staging;  // the session's
  };
  const auto plant = [](const std::string& folder, const testing::FileList& files, fs::perms mode) {
    testing::write_tree(folder, files);
    fs::permissions(folder, mode);
  };
  const struct {
    std::string name;
    std::function<void(const Folders&, testing::FaultInjectingFileSystem&)> setup;
    End end;
    std::string aside_in = {};     // the root the leftover goes to, when set aside
    bool rollback_cleanup = true;  // the rollback's own clean-up ran (else a cut-short one left the folders)
  } cases[] = {
      {"the user's read-only folders among the backups",
       [&](const Folders& f, auto& faulty) {
         plant(f.backups + "/kept/sub", {{"g", "g"}}, fs::perms(0555));
         plant(f.backups + "/kept", {{"f", "f"}}, fs::perms(0555));
         faulty.add_rule(owners_bits_at(f.backups));
       },
       End::Removed},
      {"a folder of the user's that cannot even be listed",
       [&](const Folders& f, auto& faulty) {
         plant(f.backups + "/locked/deeper", {{"g", "g"}}, fs::perms::none);
         plant(f.backups + "/locked", {{"f", "f"}}, fs::perms::none);
         faulty.add_rule(owners_bits_at(f.backups));
       },
       End::Removed},
      {"a folder of another account's among the backups",
       [&](const Folders& f, auto& faulty) {
         plant(f.backups + "/theirs", {{"f", "theirs"}}, fs::perms(0555));
         another_accounts(faulty, "/theirs");
         faulty.add_rule(owners_bits_at(f.backups));
       },
       End::SetAside, "update-backups"},
      {"a folder of another account's in the staging folder",
       [&](const Folders& f, auto& faulty) {
         plant(f.staging + "/prepared/theirs", {{"f", "theirs"}}, fs::perms(0755));
         another_accounts(faulty, "/theirs");
       },
       End::SetAside, "update-staging"},
      {"an empty folder of another account's in what a cut-short clean-up left",
       [&](const Folders& f, auto& faulty) {
         fs::remove_all(f.backups);
         for (const auto& entry : fs::recursive_directory_iterator(f.staging)) {
           if (!entry.is_directory()) fs::remove(entry.path());
         }
         fs::create_directories(f.staging + "/prepared/theirs");
         another_accounts(faulty, "/theirs");
       },
       End::SetAside, "update-staging", false},
      {"a folder of another account's, and setting it aside refused too",
       [&](const Folders& f, auto& faulty) {
         plant(f.backups + "/theirs", {{"f", "theirs"}}, fs::perms(0755));
         another_accounts(faulty, "/theirs");
         faulty.fail_on(testing::FsOp::Rename, f.backups + " -> ", EPERM);
         faulty.fail_on(testing::FsOp::RenameNoReplace, f.backups + " -> ", EPERM);
       },
       End::Refused},
      // The session folders' root is not the clean-up's to open up: the
      // backups folder, emptied, can neither go nor be set aside.
      {"a read-only root of the session folders",
       [&](const Folders& f, auto& faulty) {
         const std::string root = fs::path(f.backups).parent_path().string();
         fs::permissions(root, fs::perms(0555));
         faulty.add_rule(owners_bits_at(root));
       },
       End::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto r = rolled_back_every_kind(tmp.str(), quiet);
    const UpdatePlan& plan = r.session.plan;
    const InstallationRoot at(r.session.root);
    const Folders folders{plan.backupDir, plan.stagingDir};
    testing::FaultInjectingFileSystem faulty;
    testing::TestEnv env(faulty);
    c.setup(folders, faulty);
    const auto modes = [&] {
      return std::pair{fs::status(at.update_backups()).permissions(),
                       fs::status(at.update_staging()).permissions()};
    };
    const auto roots_before = modes();

    if (c.rollback_cleanup) {
      const auto cleaned = cleanup_update_dirs(at, plan.sessionId, env);
      EXPECT_EQ(cleaned.has_value(), c.end != End::Refused);
      expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
    }
    const auto planned = write_update_plan(plan, env);
    EXPECT_EQ(modes(), roots_before);
    expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
    if (c.end == End::Refused) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error(), UpdateError(InstallationError::FilesystemUnavailable));
      // Nothing set aside; the staging folder still says it was rolled back.
      EXPECT_TRUE(fs::is_directory(plan.backupDir));
      EXPECT_TRUE(check_marker(plan.marker(Marker::RolledBack), plan.planSha256, quiet));
      for (const auto& line : env.lines()) EXPECT_NE(line.find(plan.backupDir), std::string::npos) << line;
      EXPECT_FALSE(env.lines().empty());
      // Once the refusal is lifted, the next plan finishes the clean-up.
      faulty.clear_rules();
      fs::permissions(at.update_backups(), fs::perms(0755));
      ASSERT_TRUE(write_update_plan(plan, env));
      expect_planned_afresh(r);
      expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
      continue;
    }
    ASSERT_TRUE(planned) << error_code(planned.error());
    expect_planned_afresh(r);
    if (c.end == End::Removed) {
      EXPECT_EQ(env.lines(), std::vector<std::string>{});
      EXPECT_EQ(testing::list_names(at.update_backups()), std::vector<std::string>{});
      EXPECT_EQ(testing::list_names(at.update_staging()), std::vector<std::string>{plan.sessionId.str()});
      continue;
    }
    // Set aside beside the session folders, whole with what could not go,
    // and said so in one line naming the folder, where it went and why.
    const std::string root = at.metadata(c.aside_in);
    const std::string where = c.aside_in == "update-backups" ? plan.backupDir : plan.stagingDir;
    const std::string aside = root + "/.removed-" + plan.sessionId.str() + "-1";
    EXPECT_TRUE(fs::is_directory(aside + (c.aside_in == "update-backups" ? "/theirs" : "/prepared/theirs")));
    const auto lines = env.lines();
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& named : {aside, where}) {
      EXPECT_NE(lines[0].find("\"" + named + "\""), std::string::npos) << lines[0];
    }
    EXPECT_NE(lines[0].find("/theirs"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(os error 1)"), std::string::npos) << lines[0];
    // The rename is flushed: no power cut brings the folder back under the
    // session's name.
    const auto journal = faulty.journal();
    const auto renamed = std::find(journal.begin(), journal.end(), "rename_no_replace " + where + " -> " + aside);
    ASSERT_NE(renamed, journal.end());
    EXPECT_NE(std::find(renamed, journal.end(), "sync_directory " + root), journal.end());
    // The same session set aside once more takes the next name, and no
    // clean-up takes either for a session.
    const auto leftover = testing::tree_state(aside);
    plant(where + "/prepared/theirs", {{"f", "again"}}, fs::perms(0755));
    ASSERT_TRUE(cleanup_update_dirs(at, plan.sessionId, env));
    const std::string next = root + "/.removed-" + plan.sessionId.str() + "-2";
    EXPECT_EQ(testing::read_file(next + "/prepared/theirs/f"), "again");
    const auto next_leftover = testing::tree_state(next);
    testing::write_tree(plan.stagingDir, {{"update-plan.json", "{}"}});
    ASSERT_TRUE(reconcile_other_updates(at, kCurrent, env));
    EXPECT_FALSE(fs::exists(plan.stagingDir));
    EXPECT_EQ(testing::tree_state(aside), leftover);
    EXPECT_EQ(testing::tree_state(next), next_leftover);
    EXPECT_EQ(env.lines().size(), 2u);
    expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
  }
}

// Another account that shares one of the user's folders among the backups
// puts a link to a folder of its own in that folder's place, or in place of
// a folder on the way to it, just before the clean-up opens it up: the
// folder the link leads to keeps its bits and everything in it, and what
// cannot go is set aside, the link as itself, as any refusal would be.
TEST(RolledBackCleanup, AFolderSwappedForALinkBeforeItIsOpenedUpIsNeverFollowed) {
  const struct {
    std::string name;
    std::string opened;   // the folder of the backups being opened up
    std::string swapped;  // the folder swapped for the link
  } cases[] = {
      {"the folder itself", "locked", "locked"},
      {"a folder on the way to it", "locked/deeper", "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto r = rolled_back_every_kind(tmp.str(), quiet);
    const UpdatePlan& plan = r.session.plan;
    const InstallationRoot at(r.session.root);
    // The user's folders, without a bit left for their owner.
    testing::write_tree(plan.backupDir + "/locked", {{"f", "f"}, {"deeper/g", "g"}});
    fs::permissions(plan.backupDir + "/locked/deeper", fs::perms::none);
    fs::permissions(plan.backupDir + "/locked", fs::perms::none);
    // The other account's folder, shaped like the user's, outside the
    // installation.
    testing::TempDir elsewhere;
    const std::string theirs = elsewhere.str() + "/theirs";
    testing::write_tree(theirs, {{"deeper/precious", "p"}});
    fs::permissions(theirs + "/deeper", fs::perms(0500));
    fs::permissions(theirs, fs::perms(0500));
    const auto their_modes = [&] {
      return std::pair{fs::symlink_status(theirs).permissions(),
                       fs::symlink_status(theirs + "/deeper").permissions()};
    };
    const auto modes_before = their_modes();
    const auto content_before = testing::snapshot(theirs);

    testing::FaultInjectingFileSystem faulty;
    faulty.add_rule(owners_bits_at(plan.backupDir));
    const std::string opened = plan.backupDir + "/" + c.opened;
    const std::string swapped = plan.backupDir + "/" + c.swapped;
    bool swapped_once = false;
    faulty.on_call([&](testing::FsOp op, std::string_view path, bool after) {
      if (op != testing::FsOp::SetReadOnly || after || path != opened || swapped_once) return;
      swapped_once = true;
      fs::rename(swapped, elsewhere.str() + "/taken");
      fs::create_directory_symlink(theirs, swapped);
    });
    testing::TestEnv env(faulty);

    ASSERT_TRUE(cleanup_update_dirs(at, plan.sessionId, env));
    expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
    EXPECT_TRUE(swapped_once);
    EXPECT_EQ(their_modes(), modes_before);
    EXPECT_EQ(testing::snapshot(theirs), content_before);
    const std::string aside = at.update_backups() + "/.removed-" + plan.sessionId.str() + "-1";
    EXPECT_EQ(fs::read_symlink(aside + "/locked"), theirs);
    const auto lines = env.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"" + aside + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"" + opened + "\" cannot be removed"), std::string::npos) << lines[0];
    ASSERT_TRUE(write_update_plan(plan, env));
    expect_planned_afresh(r);
    expect_installed_release_kept(r, testing::Moment::Settled, env.lines());
  }
}

// What a later plan leaves as it stands: a session that is not a finished
// rollback.
TEST(FinishRolledBackRemoval, LeavesEverySessionThatIsNoFinishedRollback) {
  const auto write = [](const std::string& path, const std::string& content) {
    testing::write_file(path, content);
  };
  const struct {
    std::string name;
    std::function<void(const testing::PreparedSession&, platform::Env&)> setup;
  } cases[] = {
      {"prepared", [](auto&, auto&) {}},
      {"applied", [](auto& s, auto& env) { ASSERT_TRUE(apply_update(s.plan, s.target_files, s.identity, env)); }},
      {"rolled back, the marker another plan's",
       [&](auto& s, auto& env) {
         ASSERT_TRUE(apply_update(s.plan, s.target_files, s.identity, env));
         ASSERT_TRUE(rollback_update(s.plan, s.installed, s.target_files, s.identity, env));
         fs::remove(s.plan.marker(Marker::RolledBack));
         write(s.plan.marker(Marker::RolledBack), std::string(64, 'e'));
       }},
      {"rolled back, the installation carrying the session again",
       [&](auto& s, auto& env) {
         ASSERT_TRUE(apply_update(s.plan, s.target_files, s.identity, env));
         ASSERT_TRUE(rollback_update(s.plan, s.installed, s.target_files, s.identity, env));
         write(InstallationRoot(s.root).installed_manifest(),
               *installation::serialize_installed_manifest(s.target_manifest));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::QuietEnv env;
    const auto s = testing::every_kind_session(tmp.str(), env);
    c.setup(s, env);
    const auto before = testing::tree_state(tmp.str());
    ASSERT_TRUE(finish_rolled_back_removal(s.plan, env));
    EXPECT_EQ(testing::tree_state(tmp.str()), before);
  }
}

TEST(ListTreeFiles, SortsComponentByComponentAndListsLinksAsThemselves) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  testing::write_tree(tmp.str(), {{"a b", "1"}, {"a/b", "2"}, {"a/a", "3"}, {"B", "4"}, {"c/d/e", "5"}});
  fs::create_directories(tmp / "empty");
  fs::create_directory_symlink(tmp / "c", tmp / "c/link");
  const auto files = list_tree_files(tmp.str(), env);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"B", "a/a", "a/b", "a b", "c/d/e", "c/link"}));
  EXPECT_EQ(list_tree_files(tmp.str() + "/c/link", env).error(), UpdateError(UpdateError::Kind::JournalMismatch));
  EXPECT_EQ(list_tree_files(tmp.str() + "/missing", env).error(),
            UpdateError(InstallationError::FilesystemUnavailable));
}

}  // namespace
}  // namespace kestrune::update
