#include "update/apply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include "installation/installed_manifest.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/prepared_session.h"
#include "support/release_promise.h"
#include "support/state_table.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "update/session_files.h"
#include "update/update_journal.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;
using testing::FileList;

testing::PreparedSession prepare_every_kind(const std::string& root, platform::Env& env,
                                            platform::VolumeSupport support = platform::VolumeSupport::HardLinks) {
  return testing::every_kind_session(root, env, support);
}

std::map<std::string, std::string> applied_tree() { return testing::every_kind_applied_tree(); }
std::map<std::string, std::string> applied_backups() { return testing::every_kind_applied_backups(); }
using testing::backups_of;

std::string marker(const testing::PreparedSession& s, Marker m) { return s.plan.marker(m); }

void expect_whole_markers(const testing::PreparedSession& s) {
  EXPECT_EQ(testing::torn_markers(s), std::vector<std::string>{});
}

// A finished apply leaves no temporary file of its own.
void expect_no_temporaries(const testing::PreparedSession& s) {
  EXPECT_FALSE(fs::exists(update_temporary_manifest_path(InstallationRoot(s.root))));
  for (const auto& entry : fs::directory_iterator(s.plan.stagingDir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

std::expected<void, UpdateError> apply(const testing::PreparedSession& s, platform::Env& env) {
  return apply_update(s.plan, s.target_files, s.identity, env);
}

TEST(Apply, MovesAsideWhatStoodAtEachPathAndPlacesTheTarget) {
  for (const auto support : {platform::VolumeSupport::HardLinks, platform::VolumeSupport::Copies}) {
    testing::TempDir tmp;
    testing::QuietEnv env;
    const auto s = prepare_every_kind(tmp.str(), env, support);
    ASSERT_TRUE(apply(s, env));

    EXPECT_EQ(testing::installation_snapshot(s.root), applied_tree());
    EXPECT_EQ(backups_of(s), applied_backups());
    auto previous = read_previous_manifest(InstallationRoot(s.root), s.plan.sessionId, env);
    ASSERT_TRUE(previous);
    EXPECT_TRUE(installation::installed_manifests_equal(*previous, s.installed));
    EXPECT_TRUE(manifest_at_equals(InstallationRoot(s.root), s.target_manifest, env));
    for (const Marker m : {Marker::PayloadReady, Marker::Applying, Marker::MovedAside, Marker::Applied}) {
      EXPECT_EQ(testing::read_file(marker(s, m)), s.plan.planSha256);
    }
    expect_whole_markers(s);
    expect_no_temporaries(s);

    // Done is done: a second call finds it so and touches nothing.
    const auto before = testing::tree_state(s.root);
    ASSERT_TRUE(apply(s, env));
    EXPECT_EQ(testing::tree_state(s.root), before);
  }
}

// Each state a session can be found in, and what the apply makes of it. A
// refusal touches nothing: every entry keeps its name, size, inode and times.
TEST(Apply, StateTable) {
  const auto write = [](const std::string& path, const std::string& content) {
    testing::write_file(path, content);
  };
  const std::string other_hash(64, 'e');
  const testing::StateCase<testing::PreparedSession> cases[] = {
      {"no payload-ready marker", [](auto& s, auto&) { fs::remove(marker(s, Marker::PayloadReady)); },
       UpdateError::Kind::JournalMismatch, true},
      {"payload-ready marker of another plan",
       [&](auto& s, auto&) {
         fs::remove(marker(s, Marker::PayloadReady)), write(marker(s, Marker::PayloadReady), other_hash);
       },
       UpdateError::Kind::JournalMismatch, true},
      {"journal of another plan",
       [&](auto& s, auto&) {
         auto text = *testing::read_file(s.plan.journalPath);
         text.replace(text.find(s.plan.planSha256), 64, other_hash);
         write(s.plan.journalPath, text);
       },
       UpdateError::Kind::JournalMismatch, true},
      {"rolled back", [&](auto& s, auto&) { write(marker(s, Marker::RolledBack), s.plan.planSha256); },
       UpdateError::Kind::AlreadyRolledBack, true},
      {"rolled back after an apply",
       [&](auto& s, auto& env) {
         ASSERT_TRUE(apply(s, env));
         write(marker(s, Marker::RolledBack), s.plan.planSha256);
       },
       UpdateError::Kind::AlreadyRolledBack, true},
      {"applied", [](auto& s, auto& env) { ASSERT_TRUE(apply(s, env)); }, std::nullopt, true},
      {"applied marker of another plan",
       [&](auto& s, auto& env) {
         ASSERT_TRUE(apply(s, env));
         fs::remove(marker(s, Marker::Applied));
         write(marker(s, Marker::Applied), other_hash);
       },
       UpdateError::Kind::JournalMismatch, true},
      {"applied, live manifest missing",
       [](auto& s, auto& env) {
         ASSERT_TRUE(apply(s, env));
         fs::remove(InstallationRoot(s.root).installed_manifest());
       },
       UpdateError::Kind::JournalMismatch, true},
      {"applied, live manifest of the former release",
       [&](auto& s, auto& env) {
         ASSERT_TRUE(apply(s, env));
         write(InstallationRoot(s.root).installed_manifest(),
               *installation::serialize_installed_manifest(s.installed));
       },
       UpdateError::Kind::JournalMismatch, true},
      {"moved-aside marker of another plan",
       [&](auto& s, auto&) { write(marker(s, Marker::MovedAside), other_hash); },
       UpdateError::Kind::JournalMismatch, true},
      {"payload ready: a first apply", [](auto&, auto&) {}, std::nullopt, false},
      {"applying: a continued apply",
       [&](auto& s, auto&) { write(marker(s, Marker::Applying), s.plan.planSha256); }, std::nullopt, false},
      {"a prepared file missing",
       [](auto& s, auto&) { fs::remove(fs::path(s.plan.stagingDir) / "prepared/new/deep/file.txt"); },
       UpdateError::Kind::JournalMismatch, true},
      {"a prepared file altered",
       [&](auto& s, auto&) {
         const auto path = fs::path(s.plan.stagingDir) / "prepared/collide.txt";
         fs::remove(path);
         write(path.string(), "the release'S");
       },
       UpdateError::Kind::JournalMismatch, true},
      {"a prepared file that is a link to the right content",
       [&](auto& s, auto&) {
         const auto path = fs::path(s.plan.stagingDir) / "prepared/collide.txt";
         write(s.root + "/elsewhere", "the release's");
         fs::remove(path);
         fs::create_symlink(s.root + "/elsewhere", path);
       },
       UpdateError::Kind::JournalMismatch, true},
      {"a link on the way to a placed path",
       [&](auto& s, auto&) {
         fs::create_directories(s.root + "/outside");
         fs::create_directory_symlink(s.root + "/outside", s.root + "/new");
       },
       InstallationError::ReparsePoint, true},
      {"a link on the way to a deleted path",
       [&](auto& s, auto&) {
         fs::rename(s.root + "/a", s.root + "/real-a");
         fs::create_directory_symlink(s.root + "/real-a", s.root + "/a");
       },
       InstallationError::ReparsePoint, true},
      {"a user's file where a folder must go: set aside",
       [&](auto& s, auto&) { write(s.root + "/new", "a user's file called new"); }, std::nullopt, false},
      {"a user's link where a folder must go", [&](auto& s, auto&) { fs::create_symlink("a", s.root + "/new"); },
       InstallationError::ReparsePoint, true},
      {"two names for one path",
       [&](auto& s, auto&) {
         fs::rename(s.root + "/collide.txt", s.root + "/COLLIDE.TXT");
         write(s.root + "/Collide.txt", "another spelling");
       },
       UpdateError::Kind::BaseContentInvalid, true},
  };
  testing::run_state_table<testing::PreparedSession>(
      cases, [](const std::string& root, platform::Env& env) { return prepare_every_kind(root, env); }, apply,
      [](const auto& s, const auto& c, auto&) {
        EXPECT_EQ(testing::installation_snapshot(s.root), applied_tree());
        // Whatever stood in the way is kept like every other collision.
        if (c.name.find("set aside") != std::string::npos) {
          EXPECT_EQ(testing::read_file(s.plan.backupDir + "/new"), "a user's file called new");
        }
      });
}

// A test double that shows one path on a volume of its own.
TEST(Apply, RefusesAPathOnAnotherVolumeBeforeMovingAnything) {
  testing::TempDir tmp;
  testing::QuietEnv quiet;
  const auto s = prepare_every_kind(tmp.str(), quiet);
  testing::FaultInjectingFileSystem faulty;
  faulty.report_device("/user", 4242);       // the user's folder, say a mounted drive...
  faulty.report_device("/a/mod.bin", 4242);  // ...and one file the update replaces
  testing::TestEnv env(faulty);
  const auto before = testing::tree_state(s.root);
  const auto applied = apply(s, env);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), UpdateError(InstallationError::FilesystemUnavailable));
  EXPECT_EQ(testing::tree_state(s.root), before);
  EXPECT_TRUE(faulty.journal().empty());
}

// A folder the system will not rename within its volume (one that stands
// in an overlay's lower layer): said beforehand, the apply refuses it with
// nothing moved; refused only by the rename itself (the layers could not be
// looked at), what was moved goes back. Either way a line names the folder.
TEST(Apply, AFolderTheSystemWillNotMoveIsToldAndNothingStaysMoved) {
  const struct {
    std::string name;
    testing::FsOp op;
    std::string fragment;
    std::string line;  // its beginning, after the folder's path
    bool moves;
  } rows[] = {
      {"said beforehand", testing::FsOp::CheckRenamable, "/folder-spot",
       "downloader: the folder \"{}\" cannot be moved: it stands in a lower layer of an overlay", false},
      {"refused by the rename", testing::FsOp::RenameNoReplace, "/folder-spot -> ",
       "downloader: apply stopped and puts back what it moved: the system refused to move \"{}\" to ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    testing::QuietEnv quiet;
    const auto s = prepare_every_kind(tmp.str(), quiet);
    testing::FaultInjectingFileSystem faulty;
    faulty.fail_on(row.op, row.fragment, EXDEV);
    testing::TestEnv env(faulty);
    const auto before = testing::settled_state(tmp.str());
    const auto applied = apply(s, env);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), UpdateError(InstallationError::FilesystemUnavailable));
    EXPECT_EQ(testing::settled_state(tmp.str()), before);
    EXPECT_EQ(!faulty.journal().empty(), row.moves);
    std::string line = row.line;
    line.replace(line.find("{}"), 2, s.root + "/folder-spot");
    EXPECT_EQ(env.lines_starting(line).size(), 1u) << ::testing::PrintToString(env.lines());
  }
}

// A prepared file rewritten after the apply read it, with its size and its
// modification time kept (as a copy tool or an unpacker sets them back), is
// not the file that was read: its change time tells, and the apply reads it
// again before it places it, rather than placing other bytes as the
// release's.
TEST(Apply, APreparedFileRewrittenWithItsTimesKeptIsReadAgain) {
  testing::TempDir tmp;
  testing::QuietEnv quiet;
  const auto s = prepare_every_kind(tmp.str(), quiet);
  const std::string prepared = s.plan.stagingDir + "/prepared/a/mod.bin";
  testing::FaultInjectingFileSystem disk;
  bool rewritten = false;
  std::mutex mutex;  // files are read on a few threads
  disk.on_call([&](testing::FsOp op, std::string_view, bool after) {
    std::lock_guard lock(mutex);
    if (rewritten || after || !testing::is_mutation(op)) return;
    rewritten = true;
    struct stat before {};
    ASSERT_EQ(::stat(prepared.c_str(), &before), 0);
    {
      std::fstream out(prepared, std::ios::in | std::ios::out | std::ios::binary);
      out << std::string(static_cast<std::size_t>(before.st_size), 'X');
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, prepared.c_str(), times, 0), 0);
  });
  testing::TestEnv env(disk);
  const auto applied = apply(s, env);
  ASSERT_TRUE(rewritten);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), UpdateError(UpdateError::Kind::JournalMismatch));
  auto scene = testing::scene_of(s, testing::every_kind_of_path());
  EXPECT_EQ(testing::expect_promise_kept(scene, testing::Moment::Settled), s.installed.releaseId.str());
}

// The kill test of the apply: stopped after each of its mutating operations
// in turn (the process dies there: every later call fails), then run again
// on the real disk. Each run ends with the tree of an uninterrupted apply,
// every user entry live or in the backups, and every marker whole.
TEST(ApplyKill, StoppedAfterEveryMutationThenRunAgain) {
  const auto total = testing::every_interruption(
      {testing::kDies, testing::kFails}, [](testing::InterruptedDisk& disk) {
        testing::TempDir tmp;
        testing::QuietEnv quiet;
        const auto s = prepare_every_kind(tmp.str(), quiet);
        const auto before = testing::settled_state(tmp.str());
        const auto applied = apply(s, disk.env);
        if (!disk.cut()) {
          ASSERT_TRUE(applied) << error_code(applied.error());
        }
        if (!applied && disk.failed_not_died()) {
          // A change that failed halfway, the process alive: what the call
          // changed is put back, entry by entry.
          EXPECT_EQ(testing::settled_state(tmp.str()), before);
        }
        expect_whole_markers(s);
        auto scene = testing::scene_of(s, testing::every_kind_of_path());
        scene.diagnostics = disk.env.lines();
        testing::expect_promise_kept(scene, testing::moment_after(disk));

        const auto again = apply(s, quiet);
        ASSERT_TRUE(again) << error_code(again.error());
        EXPECT_EQ(testing::expect_promise_kept(scene, testing::Moment::Settled), s.identity.releaseId.str());
        EXPECT_EQ(testing::installation_snapshot(s.root), applied_tree());
        EXPECT_EQ(backups_of(s), applied_backups());
        EXPECT_TRUE(manifest_at_equals(InstallationRoot(s.root), s.target_manifest, quiet));
        expect_whole_markers(s);
        expect_no_temporaries(s);
      });
  EXPECT_GT(total, 20u);
}

testing::PreparedSession prepare_every_step(const std::string& root, platform::Env& env) {
  return testing::prepare_session(root, testing::every_kind_of_step(), env);
}

// The installation holds one whole manifest, of the release before or the
// one after: the live one, or, once the apply has moved it aside and until
// it writes the target's, the one kept in the backups.
void expect_one_whole_manifest(const testing::PreparedSession& s, platform::Env& env) {
  const InstallationRoot root(s.root);
  if (auto live = read_manifest_file(root.installed_manifest(), env)) {
    EXPECT_TRUE(installation::installed_manifests_equal(*live, s.installed) ||
                installation::installed_manifests_equal(*live, s.target_manifest));
    return;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.installed_manifest()))) << "a torn installed manifest";
  auto kept = read_previous_manifest(root, s.plan.sessionId, env);
  ASSERT_TRUE(kept) << "no whole installed manifest, live or kept";
  EXPECT_TRUE(installation::installed_manifests_equal(*kept, s.installed));
}

// The undo's own failures: the apply's k-th mutating call fails, the
// process alive, and while the call puts back what it changed the j-th
// mutating call after it fails too, or the process dies after it. Whatever
// that left, every marker is whole and the installation holds one whole
// manifest; run again, the apply ends byte for byte where an uninterrupted
// one does, with no temporary left. Split by cut and k for ctest to run the
// parts side by side.
class ApplyUndoCut : public ::testing::TestWithParam<testing::TablePart> {};

TEST_P(ApplyUndoCut, EveryMutationThenEveryOneAfterItThenRunAgain) {
  testing::TempDir uninterrupted;
  const auto expected = [&] {
    testing::QuietEnv quiet;
    const auto s = prepare_every_step(uninterrupted.str(), quiet);
    EXPECT_TRUE(apply(s, quiet));
    EXPECT_EQ(testing::files_only(testing::installation_snapshot(s.root)),
              testing::as_tree(testing::every_kind_of_step().target));
    EXPECT_TRUE(manifest_at_equals(InstallationRoot(s.root), s.target_manifest, quiet));
    return testing::run_result(s);
  }();
  const auto total = testing::every_interruption(
      {GetParam().cut},
      [&](testing::InterruptedDisk& disk) {
        testing::TempDir tmp;
        testing::QuietEnv quiet;
        const auto s = prepare_every_step(tmp.str(), quiet);
        const auto applied = apply(s, disk.env);
        if (!disk.cut()) {
          ASSERT_TRUE(applied) << error_code(applied.error());
        }
        expect_whole_markers(s);
        expect_one_whole_manifest(s, quiet);
        auto scene = testing::scene_of(s, testing::every_kind_of_step());
        scene.diagnostics = disk.env.lines();
        testing::expect_promise_kept(scene, testing::moment_after(disk));

        const auto again = apply(s, quiet);
        ASSERT_TRUE(again) << error_code(again.error());
        EXPECT_EQ(testing::expect_promise_kept(scene, testing::Moment::Settled), s.identity.releaseId.str());
        EXPECT_EQ(testing::differences(testing::run_result(s), expected), std::vector<std::string>{});
        expect_whole_markers(s);
        expect_no_temporaries(s);
      },
      GetParam().rounds);
  EXPECT_GT(total, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    ApplyKill, ApplyUndoCut,
    ::testing::ValuesIn(testing::table_parts({testing::kFailsThenFails, testing::kFailsThenDies}, 2)),
    testing::table_part_name);

TEST(SwapInstalledManifest, WritesAMissingManifestWholeAndLeavesAPresentOneAlone) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string root = tmp.str();
  fs::create_directories(tmp / ".kestrune");
  const auto manifest = testing::installed_manifest({{"a", "1"}}, "v2");
  const std::string temporary = update_temporary_manifest_path(InstallationRoot(root));
  testing::write_file(temporary, "left by a crash");
  ASSERT_TRUE(swap_installed_manifest(InstallationRoot(root), manifest, env));
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(manifest_at_equals(InstallationRoot(root), manifest, env));

  const auto other = testing::installed_manifest({{"a", "2"}}, "v3");
  EXPECT_EQ(swap_installed_manifest(InstallationRoot(root), other, env).error(),
            UpdateError(UpdateError::Kind::JournalMismatch));
  EXPECT_TRUE(manifest_at_equals(InstallationRoot(root), manifest, env));

  // The same document in other bytes than this program writes (spaced out,
  // as another writer might leave it) is still the same manifest.
  const auto text = installation::serialize_installed_manifest(manifest);
  ASSERT_TRUE(text);
  testing::write_file(InstallationRoot(root).installed_manifest(), nlohmann::json::parse(*text).dump(2));
  EXPECT_TRUE(manifest_at_equals(InstallationRoot(root), manifest, env));
  EXPECT_EQ(manifest_at_equals(InstallationRoot(root), other, env).error(),
            UpdateError(UpdateError::Kind::JournalMismatch));

  // No limit is trusted blindly: a FIFO in the manifest's place is refused
  // at once instead of waited on.
  fs::remove(InstallationRoot(root).installed_manifest());
  ASSERT_EQ(::mkfifo(InstallationRoot(root).installed_manifest().c_str(), 0600), 0);
  EXPECT_EQ(manifest_at_equals(InstallationRoot(root), manifest, env).error(),
            UpdateError(UpdateError::Kind::JournalMismatch));
}

}  // namespace
}  // namespace kestrune::update
