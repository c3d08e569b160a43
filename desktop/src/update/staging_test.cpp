/*
 * Runs the staging functions on small installations in a temporary folder and compares what they
 * return and leave on disk with literal expectations. A Session does the work that must come
 * first: it writes the installed tree, computes the diff, writes the plan, stores the planned
 * objects and looks up local sources. The tests then damage or occupy single paths before calling
 * mark_payload_ready, plan_update_backups or count_update_backups. File identity (inodes) tells
 * links from copies, and file systems with rules or interruptions stand in for the real one where
 * failures or reads matter.
 */
#include "update/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "common/sha256.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"
#include "update/session_files.h"
#include "update/session_plan.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;

const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// The two volumes differ in support, which decides whether a prepared file may be a second name of
// its downloaded object (HardLinks) or has to be a copy (Copies).
const platform::VolumeInfo kNtfs{"NTFS", 1ULL << 40, platform::VolumeSupport::HardLinks};
const platform::VolumeInfo kExfat{"EXFAT", 1ULL << 40, platform::VolumeSupport::Copies};

// An installation of `v1` and the prepared session of its update to `v2`:
// the plan written and every needed object downloaded.
struct Session {
  // Declared before root, whose initializer calls tmp.str(); members are initialized in the order
  // of their declaration.
  testing::TempDir tmp;
  std::string root;
  installation::InstalledManifest current;
  std::vector<FileRecord> target;
  UpdateDiff diff;
  UpdatePlan plan;
  std::vector<LocalSource> locals;

  // `spelling` is appended to the root's path: the same folder spelt
  // another way.
  Session(const testing::FileList& v1, const testing::FileList& v2, std::string_view spelling = "")
      : root(tmp.str() + std::string(spelling)) {
    // The order matters from here on: the diff needs the installed manifest and the target files,
    // the plan needs the diff, and the objects need the paths the plan gives them.
    testing::write_tree(root, v1);
    current = testing::installed_manifest(v1);
    target = testing::manifest_files(v2);
    diff = *compute_update_diff(current, target);
    testing::QuietEnv env;
    plan = *plan_at_root(PlanRequest{root, testing::session_from("session"), current.releaseId,
                                     testing::release_from("release:v2"), Sha256::digest("v2")},
                         diff, env);
    EXPECT_TRUE(write_update_plan(plan, env));
    // The plan names objects by hash alone, so this map leads from a hash back to the bytes to
    // write. Equal contents share one entry, and at() throws if the plan asks for content that v2
    // does not hold.
    std::map<Sha256Digest, std::string> bytes;
    for (const auto& [path, content] : v2) bytes[Sha256::digest(content)] = content;
    for (const auto& o : plan.planObjects) testing::write_file(o.objectPath, bytes.at(o.sha256));
    const auto source_files = testing::manifest_files(v1);
    // Looked up from the v1 tree on disk, for instance data/a.pak, whose "pack" is also the
    // content of the new maps/copy.pak in kV2.
    locals = *find_local_object_sources(InstallationRoot(root), ResolutionSource{{}, {}, source_files}, diff, env);
  }

  std::string prepared(const std::string& path) const { return plan.stagingDir + "/prepared/" + path; }
  // Finds the stored object by the hash of its content. Content that is not among the planned
  // objects gives an empty path.
  std::string object_of(const std::string& content) const {
    for (const auto& o : plan.planObjects) {
      if (o.sha256 == Sha256::digest(content)) return o.objectPath;
    }
    return {};
  }
};

// From kV1 to kV2, bin/game.exe is modified, data/a.pak stays and old.txt goes. The new paths
// cover one special case each: folders that differ by letter case alone, content the installation
// already holds, a file of no bytes, and two paths with one content.
const testing::FileList kV1 = {{"bin/game.exe", "game v1"}, {"data/a.pak", "pack"}, {"old.txt", "old"}};
const testing::FileList kV2 = {
    {"bin/game.exe", "game v2"},    {"data/a.pak", "pack"}, {"Maps/one.map", "map"},
    {"maps/copy.pak", "pack"},      {"empty", ""},          {"profiles/one.ini", "profile"},
    {"profiles/two.ini", "profile"}};

// The prepared tree of kV2: one folder for "Maps" and "maps", spelled as
// the first path has it.
const std::map<std::string, std::string> kPreparedV2 = {
    {"Maps", "<dir>"},     {"Maps/one.map", "map"},         {"Maps/copy.pak", "pack"},
    {"bin", "<dir>"},      {"bin/game.exe", "game v2"},     {"empty", ""},
    {"profiles", "<dir>"}, {"profiles/one.ini", "profile"}, {"profiles/two.ini", "profile"}};

// The files below `folder` that are one file with another there, by path.
std::vector<std::string> shared_files(const std::string& folder) {
  // Two names of one file have the same inode, so a group with more than one path is a shared
  // file; all paths of such a group are reported, which makes a failure name both sides.
  std::map<std::uint64_t, std::vector<std::string>> by_inode;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      by_inode[testing::inode_of(entry.path().string())].push_back(entry.path().string());
    }
  }
  std::vector<std::string> shared;
  for (const auto& [inode, paths] : by_inode) {
    if (paths.size() > 1) shared.insert(shared.end(), paths.begin(), paths.end());
  }
  return shared;
}

TEST(MarkPayloadReady, LinksDownloadedObjectsAndCopiesInstalledFiles) {
  for (const auto& volume : {kNtfs, kExfat}) {
    Session s(kV1, kV2);
    testing::QuietEnv env;
    ASSERT_TRUE(mark_payload_ready(s.plan, s.diff, s.locals, volume, env)) << volume.filesystem;
    EXPECT_EQ(testing::snapshot(s.plan.stagingDir + "/prepared"), kPreparedV2) << volume.filesystem;
    // A link and a copy give the same snapshot, so only the inode shows which of the two was made.
    const bool linked = testing::inode_of(s.prepared("bin/game.exe")) == testing::inode_of(s.object_of("game v2"));
    EXPECT_EQ(linked, volume.support == platform::VolumeSupport::HardLinks) << volume.filesystem;
    // Two paths of one downloaded object: the first may be a second name of
    // it, the other is a copy. No two prepared files are one file.
    EXPECT_EQ(testing::inode_of(s.prepared("profiles/one.ini")) == testing::inode_of(s.object_of("profile")),
              linked);
    EXPECT_EQ(shared_files(s.plan.stagingDir + "/prepared"), std::vector<std::string>{});
    // Content the installation holds is copied, never a second name of the
    // live file.
    EXPECT_NE(testing::inode_of(s.prepared("Maps/copy.pak")), testing::inode_of(s.root + "/data/a.pak"));
    EXPECT_EQ(testing::read_file(s.plan.stagingDir + "/payload-ready.marker"), s.plan.planSha256);
    EXPECT_FALSE(fs::exists(s.plan.stagingDir + "/.prepared-copy.tmp"));

    // Called again: everything checked and kept.
    const auto inode = testing::inode_of(s.prepared("Maps/copy.pak"));
    ASSERT_TRUE(mark_payload_ready(s.plan, s.diff, s.locals, volume, env));
    // A copy made anew would hold the same bytes; the unchanged inode is what shows that the first
    // one was kept.
    EXPECT_EQ(testing::inode_of(s.prepared("Maps/copy.pak")), inode);
  }
}

TEST(MarkPayloadReady, BuildsTheTreeBelowARootSpeltWithDotsOrDoubledSlashes) {
  // Both endings name the temporary folder itself, so the tree is looked for under the plain
  // spelling of the root, not under the path the plan was given.
  for (const std::string_view spelling : {"/.", "//./"}) {
    Session s(kV1, kV2, spelling);
    testing::QuietEnv env;
    ASSERT_TRUE(mark_payload_ready(s.plan, s.diff, s.locals, kNtfs, env)) << spelling;
    EXPECT_EQ(testing::snapshot(s.tmp.str() + "/.kestrune/update-staging/" + s.plan.sessionId.str() + "/prepared"),
              kPreparedV2)
        << spelling;
  }
}

TEST(MarkPayloadReady, RefusalsLeaveWhatTheyFound) {
  using Setup = std::function<void(Session&)>;
  const struct {
    std::string name;
    Setup setup;
    // The volume decides what a damaged object can show: "MAP" is as long as "map", so a link,
    // which looks at kind and size only, would take it. That case runs on kExfat, where the copy
    // is hashed.
    platform::VolumeInfo volume;
    UpdateError error;
    // False for the refusals that come before the prepared tree is begun: the unsupported volume,
    // the missing journal and the rolled-back session.
    bool prepared_dir = true;  // "prepared" exists afterwards
  } cases[] = {
      {"unsupported volume", [](Session&) {},
       platform::VolumeInfo{"FAT32", 0, platform::VolumeSupport::Unsupported},
       InstallationError::FilesystemUnsupported, false},
      {"journal missing", [](Session& s) { fs::remove(s.plan.journalPath); }, kNtfs, kMismatch, false},
      {"a downloaded object missing", [](Session& s) { fs::remove(s.object_of("map")); }, kNtfs, kUnavailable},
      {"a downloaded object damaged", [](Session& s) { testing::write_file(s.object_of("map"), "MAP"); }, kExfat,
       UpdateError::Kind::BaseContentInvalid},
      {"an installed source changed", [](Session& s) { testing::write_file(s.root + "/data/a.pak", "PACK"); },
       kNtfs, UpdateError::Kind::BaseContentInvalid},
      {"a prepared file with other content",
       [](Session& s) { testing::write_file(s.prepared("maps/one.map"), "other"); }, kNtfs, kMismatch},
      {"a payload marker of another plan",
       [](Session& s) {
         testing::write_file(s.plan.stagingDir + "/payload-ready.marker", Sha256::hex("other plan"));
       },
       kNtfs, kMismatch},
      {"a rolled-back session",
       [](Session& s) { testing::write_file(s.plan.stagingDir + "/rolled-back.marker", s.plan.planSha256); }, kNtfs,
       UpdateError::Kind::AlreadyRolledBack, false},
      // Nothing is written through a link, "elsewhere" standing for another disk.
      {"a link in place of the prepared tree",
       [](Session& s) {
         // The target lies under the same root, so that the check after the call can see whether
         // something was written through the link.
         fs::create_directories(s.root + "/elsewhere");
         fs::create_directory_symlink(s.root + "/elsewhere", s.plan.stagingDir + "/prepared");
       },
       kNtfs, InstallationError::ReparsePoint},
      {"a link inside the prepared tree",
       [](Session& s) {
         fs::create_directories(s.root + "/elsewhere");
         fs::create_directories(s.plan.stagingDir + "/prepared");
         fs::create_directory_symlink(s.root + "/elsewhere", s.prepared("Maps"));
       },
       kNtfs, InstallationError::ReparsePoint},
  };
  for (const auto& c : cases) {
    // A new session for each case, since a refused call may leave part of the prepared tree behind
    // and the setups damage what they touch.
    Session s(kV1, kV2);
    c.setup(s);
    testing::QuietEnv env;
    const auto marked = mark_payload_ready(s.plan, s.diff, s.locals, c.volume, env);
    ASSERT_FALSE(marked) << c.name;
    EXPECT_EQ(marked.error(), c.error) << c.name;
    EXPECT_EQ(fs::exists(s.plan.stagingDir + "/prepared"), c.prepared_dir) << c.name;
    // Only the two link cases make this folder. It has to be empty still, as the link must be
    // refused before a file is placed behind it.
    if (fs::exists(s.root + "/elsewhere")) {
      EXPECT_TRUE(fs::is_empty(s.root + "/elsewhere")) << c.name;
    }
    if (c.name == "a payload marker of another plan") {
      // Every prepared file was made and checked before the marker.
      EXPECT_EQ(testing::read_file(s.prepared("bin/game.exe")), "game v2");
    }
  }
}

// Compares an interrupted and repeated call with one that ran through. The first call's result is
// dropped, because it depends on where the interruption fell; the second runs on an undisturbed
// disk and has to succeed.
TEST(MarkPayloadReady, InterruptedAfterAnyOperationTheNextCallEndsTheSame) {
  for (const auto& volume : {kNtfs, kExfat}) {
    SCOPED_TRACE(volume.filesystem);
    Session reference(kV1, kV2);
    testing::QuietEnv quiet;
    ASSERT_TRUE(mark_payload_ready(reference.plan, reference.diff, reference.locals, volume, quiet));
    // Taken of the whole staging folder and not of "prepared" alone, so a temporary file left by
    // the interrupted call would make the states differ.
    const auto expected = testing::snapshot(reference.plan.stagingDir);
    testing::every_interruption({testing::kDies}, [&](testing::InterruptedDisk& disk) {
      Session s(kV1, kV2);
      (void)mark_payload_ready(s.plan, s.diff, s.locals, volume, disk.env);
      ASSERT_TRUE(mark_payload_ready(s.plan, s.diff, s.locals, volume, quiet));
      auto state = testing::snapshot(s.plan.stagingDir);
      // The journal and the marker name their own root.
      EXPECT_EQ(state["payload-ready.marker"], s.plan.planSha256);
      // The two files that differ between roots are set to the reference's values before the
      // comparison; the marker has been checked against its own plan just above.
      state["update-plan.json"] = expected.at("update-plan.json");
      state["payload-ready.marker"] = expected.at("payload-ready.marker");
      EXPECT_EQ(state, expected);
      EXPECT_EQ(shared_files(s.plan.stagingDir + "/prepared"), std::vector<std::string>{});
    });
  }
}

// Five of the paths count: two occupied new paths, one file in the way of a folder, one edited
// modified path and one edited deleted path. The two missing files, the intact del/intact and the
// free new/free do not. The order is compared too: new paths, blocked folders, modified paths,
// deleted paths.
TEST(PlanUpdateBackups, CountsWhatTheInstalledManifestDoesNotVouchFor) {
  const testing::FileList v1 = {{"Mod/Edited.bin", "m1"}, {"mod/gone.bin", "m2"}, {"del/intact", "d1"},
                                {"del/edited", "d2"},     {"del/gone", "d3"},     {"keep/same", "k"}};
  const testing::FileList v2 = {{"mod/edited.bin", "M1"}, {"mod/gone.bin", "M2"},  {"keep/same", "k"},
                                {"new/file-taken", "n1"}, {"new/dir-taken", "n2"}, {"new/free", "n3"},
                                {"blocked/deep/a", "b1"}, {"Blocked/b", "b2"}};
  Session s(v1, v2);
  // A file where new paths need their folder counts once.
  testing::write_file(s.root + "/blocked", "user");
  testing::write_file(s.root + "/Mod/Edited.bin", "user");  // found under its installed spelling
  fs::remove(s.root + "/mod/gone.bin");
  testing::write_file(s.root + "/del/edited", "user");
  fs::remove(s.root + "/del/gone");
  testing::write_file(s.root + "/new/file-taken", "user");
  // A folder where a file is to go counts as one entry, whatever it holds; "inside" is not listed
  // on its own.
  fs::create_directories(s.root + "/new/dir-taken/inside");

  // An unchanged path is never looked at.
  testing::FaultInjectingFileSystem faulty;
  // The rule does not look at the operation, so a mere lstat of keep/same would get EIO just as a
  // read would.
  faulty.add_rule([](testing::FsOp, std::string_view path) { return path.ends_with("keep/same") ? EIO : 0; });
  testing::TestEnv env(faulty);
  const auto backups = plan_update_backups(InstallationRoot(s.root), s.plan.sessionId, s.diff, env);
  ASSERT_TRUE(backups) << error_code(backups.error());
  const std::string b = s.plan.backupDir;
  EXPECT_EQ(*backups, (std::vector<BackupEntry>{
                          {"new/file-taken", s.root + "/new/file-taken", b + "/new/file-taken"},
                          {"new/dir-taken", s.root + "/new/dir-taken", b + "/new/dir-taken"},
                          {"blocked", s.root + "/blocked", b + "/blocked"},
                          {"Mod/Edited.bin", s.root + "/Mod/Edited.bin", b + "/Mod/Edited.bin"},
                          {"del/edited", s.root + "/del/edited", b + "/del/edited"},
                      }));
  // Counted alone where the entries stand, as in an apply's backups.
  const auto counted = count_update_backups(s.root, s.diff, env);
  ASSERT_TRUE(counted) << error_code(counted.error());
  EXPECT_EQ(*counted, backups->size());

  // A link on the way is refused, as the apply refuses it; nothing is read
  // through it.
  fs::rename(s.root + "/del", s.root + "/elsewhere");
  // The deleted paths can still be reached through the link, so the refusal comes from the link
  // itself and not from missing files.
  fs::create_directory_symlink(s.root + "/elsewhere", s.root + "/del");
  EXPECT_EQ(plan_update_backups(InstallationRoot(s.root), s.plan.sessionId, s.diff, env).error(),
            UpdateError(InstallationError::ReparsePoint));

  const UpdateError invalid = UpdateError::Kind::ManifestInvalid;
  EXPECT_EQ(plan_update_backups(InstallationRoot(s.root), SessionId{}, s.diff, env).error(), invalid);
  EXPECT_EQ(plan_update_backups(InstallationRoot("relative"), s.plan.sessionId, s.diff, env).error(), invalid);
  EXPECT_EQ(count_update_backups("relative", s.diff, env).error(), invalid);
  EXPECT_EQ(update_entry_paths(s.root, b, "../x").error(), UpdateError(InstallationError::ManifestPathInvalid));
}

// Counts how often each file is opened by three calls in a row: the search for local sources, the
// backup plan and the backup count. Both rounds have to give the same results; only the number of
// reads may differ.
TEST(PlanUpdateBackups, AMemoReadsAFileOnceForTheLocalSourcesAndTheBackups) {
  // A moved file: its content is taken for the new path, and the deleted
  // path is one an apply sets aside. An edited file counts as a backup.
  const testing::FileList v1 = {{"old/moved", "m"}, {"edited", "e"}, {"keep", "k"}};
  const testing::FileList v2 = {{"new/moved", "m"}, {"edited", "E"}, {"keep", "k"}};
  Session s(v1, v2);
  testing::write_file(s.root + "/edited", "x");  // of the same size: read to be told apart
  const auto source_files = testing::manifest_files(v1);
  const ResolutionSource source{{}, {}, source_files};
  for (const bool memoised : {false, true}) {
    // The counts and the memo are made anew in each round, so the round with the memo gains
    // nothing from reads of the round before.
    std::map<std::string, int> opened;
    testing::FaultInjectingFileSystem counting;
    counting.add_rule([&](testing::FsOp op, std::string_view path) {
      // Only opens for reading below the root are counted. Returning 0 lets each operation go on,
      // so this rule observes and never fails one.
      if (op == testing::FsOp::OpenReadable && path.starts_with(s.root + "/")) {
        ++opened[std::string(path.substr(s.root.size() + 1))];
      }
      return 0;
    });
    testing::TestEnv env(counting);
    MatchMemo memo;
    MatchMemo* const through = memoised ? &memo : nullptr;
    const auto sources = find_local_object_sources(InstallationRoot(s.root), source, s.diff, env, through);
    EXPECT_EQ(sources, s.locals);
    const auto backups = plan_update_backups(InstallationRoot(s.root), s.plan.sessionId, s.diff, env, through);
    ASSERT_TRUE(backups);
    ASSERT_EQ(backups->size(), 1U);
    EXPECT_EQ(backups->front().relativePath, "edited");
    EXPECT_EQ(count_update_backups(s.root, s.diff, env, through), 1U);
    // Without a memo, old/moved is read by all three calls: once as the source of new/moved and
    // twice to see that the deleted path is intact. "edited" is read only by the two backup calls,
    // as no target file needs its old content "e".
    EXPECT_EQ(opened["old/moved"], memoised ? 1 : 3) << memoised;
    EXPECT_EQ(opened["edited"], memoised ? 1 : 2) << memoised;
  }
}

}  // namespace
}  // namespace kestrune::update
