/*
 * Runs the session's file handling against real temporary folders: writing a plan, verifying its
 * journal, markers, the previous manifest and the root a plan needs. Besides contents, the cases
 * compare inode numbers and whole folder snapshots, so a rewrite with equal bytes or a leftover
 * file is noticed too. The interruption tests make one write on a disturbed disk, repeat it on an
 * undisturbed one and judge what is left. Ids come from fixed words, so the same word gives the
 * same session or release again.
 */
#include "update/session_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/sha256.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"
#include "update/session_plan.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;

const UpdateError kMismatch = UpdateError::Kind::JournalMismatch;
const UpdateError kUnavailable = InstallationError::FilesystemUnavailable;

// Session, releases and manifest digest are the same on each call, so two plans differ only by
// root and objects. The result is dereferenced unchecked, so the arguments must make a valid plan.
UpdatePlan plan_in(const std::string& root, std::vector<ObjectRef> objects = {}) {
  UpdateDiff diff;
  diff.neededObjects = std::move(objects);
  const PlanRequest request{root, testing::session_from("session"), testing::release_from("source"),
                            testing::release_from("target"), Sha256::digest("target manifest")};
  return *plan_from_diff(request, diff);
}

TEST(UpdatePlanOnDisk, StagingDirectoryComesWholeAndIsConfirmedNeverRepaired) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string root = tmp.str();
  const UpdatePlan plan = plan_in(root);
  ASSERT_TRUE(write_update_plan(plan, env));
  // The map is compared whole, so a temporary file left beside the journal would fail here as much
  // as a missing folder.
  EXPECT_EQ(testing::snapshot(root + "/.kestrune"),
            (std::map<std::string, std::string>{{"update-staging", "<dir>"},
                                                {"update-staging/" + plan.sessionId.str(), "<dir>"},
                                                {"update-staging/" + plan.sessionId.str() + "/objects", "<dir>"},
                                                {"update-staging/" + plan.sessionId.str() + "/update-plan.json",
                                                 *serialize_update_journal(expected_update_journal(plan))}}));
  // Replacing the journal by a rename would normally change the inode even with equal bytes, which
  // a comparison of contents could not show.
  const auto inode = testing::inode_of(plan.journalPath);

  // The same plan again: confirmed, nothing written.
  ASSERT_TRUE(write_update_plan(plan, env));
  EXPECT_EQ(testing::inode_of(plan.journalPath), inode);
  // Another plan of the same session: refused, the journal as it was.
  const UpdatePlan other = plan_in(root, {{testing::object_from("o"), Sha256::digest("o"), 1}});
  EXPECT_EQ(write_update_plan(other, env).error(), kMismatch);
  EXPECT_EQ(testing::read_file(plan.journalPath), serialize_update_journal(expected_update_journal(plan)));
  EXPECT_EQ(testing::inode_of(plan.journalPath), inode);
}

TEST(UpdatePlanOnDisk, ASessionPlannedBeforeItsInstallationMovedGoesOnWithItsPlannedRootAndHash) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string before = tmp.str() + "/before", after = tmp.str() + "/after";
  fs::create_directories(before);
  // Unlike plan_in this plans through plan_at_root with the env, which lets planning find a
  // journal that already stands under the root.
  const auto plan_at = [&](const std::string& root, std::vector<ObjectRef> objects) {
    UpdateDiff diff;
    diff.neededObjects = std::move(objects);
    const PlanRequest request{root, testing::session_from("session"), testing::release_from("source"),
                              testing::release_from("target"), Sha256::digest("target manifest")};
    return *plan_at_root(request, diff, env);
  };
  const std::vector<ObjectRef> objects = {{testing::object_from("o"), Sha256::digest("o"), 1}};
  const UpdatePlan planned = plan_at(before, objects);
  ASSERT_TRUE(write_update_plan(planned, env));
  // No separate planned root is recorded while the session is planned where it stands.
  ASSERT_FALSE(planned.plannedRoot);
  fs::rename(before, after);

  // Planned again where it now stands: its own paths, the journal's root
  // and hash, which the journal and every marker confirm.
  const UpdatePlan moved = plan_at(after, objects);
  // The second request names only the new folder, so the old root can only have come from the
  // journal that moved along with it.
  EXPECT_EQ(moved.plannedRoot, before);
  // Markers hold the plan hash. A hash that changed with the root would turn the markers of a
  // half-done session into mismatches.
  EXPECT_EQ(moved.planSha256, planned.planSha256);
  EXPECT_EQ(moved.stagingDir, after + "/.kestrune/update-staging/" + planned.sessionId.str());
  EXPECT_EQ(moved.planObjects.front().objectPath,
            moved.stagingDir + "/objects/" + objects.front().storageObjectId.str());
  EXPECT_TRUE(write_update_plan(moved, env));

  // A plan that differs in anything else stays another plan.
  std::vector<ObjectRef> more = objects;
  more.push_back({testing::object_from("p"), Sha256::digest("p"), 2});
  // With one more object the plan no longer fits the journal on disk, so it does not take over the
  // old root, and writing it is refused like any other plan of the same session.
  const UpdatePlan changed = plan_at(after, more);
  EXPECT_FALSE(changed.plannedRoot);
  EXPECT_EQ(write_update_plan(changed, env).error(), kMismatch);
}

TEST(UpdatePlanOnDisk, InterruptedAfterAnyOperationTheNextWriteEndsTheSame) {
  testing::every_interruption({testing::kDies}, [](testing::InterruptedDisk& disk) {
    testing::TempDir tmp;
    // Each run gets a folder of its own, so the remains of one interruption cannot help or hinder
    // the next.
    const UpdatePlan plan = plan_in(tmp.str());
    const std::map<std::string, std::string> expected = {
        {"objects", "<dir>"}, {"update-plan.json", *serialize_update_journal(expected_update_journal(plan))}};
    (void)write_update_plan(plan, disk.env);
    // A fresh env without the interruption stands for the next start of the program, which knows
    // only what is on disk.
    testing::TestEnv again;
    ASSERT_TRUE(write_update_plan(plan, again));
    // Compared whole: whatever the cut write left under a temporary name must be gone as well, not
    // just the journal be right.
    EXPECT_EQ(testing::snapshot(plan.stagingDir), expected);
  });
}

// Nothing of a session is written or downloaded through a link standing in
// the way of its folders ("elsewhere" stands for another disk).
TEST(UpdatePlanOnDisk, RefusesALinkInTheWayOfTheSessionsFolders) {
  const struct {
    std::string name;
    std::string linked;           // below .kestrune
    bool written_before = false;  // the session's folders exist before the link is planted
  } cases[] = {
      {"the staging root", "update-staging"},
      {"the session's folder", "update-staging/" + testing::uuid_from("session"), true},
      {"its objects folder", "update-staging/" + testing::uuid_from("session") + "/objects", true},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    testing::QuietEnv env;
    const UpdatePlan plan = plan_in(tmp.str());
    if (c.written_before) {
      ASSERT_TRUE(write_update_plan(plan, env)) << c.name;
    }
    const fs::path linked = tmp / ".kestrune" / c.linked;
    fs::create_directories(tmp / "elsewhere");
    // In the first case nothing has been written, so there is nothing to move and the link leads
    // to an empty folder. In the others the real folder moves to elsewhere/moved, which frees its
    // name for the link.
    if (fs::exists(linked)) fs::rename(linked, tmp / "elsewhere" / "moved");
    // Needed by the first case, where .kestrune does not exist yet and the link would have no
    // parent folder.
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(tmp / "elsewhere", linked);
    const auto before = testing::snapshot((tmp / "elsewhere").string());
    EXPECT_EQ(write_update_plan(plan, env).error(), UpdateError(InstallationError::ReparsePoint)) << c.name;
    // The error alone would not show that nothing had been written through the link before the
    // refusal.
    EXPECT_EQ(testing::snapshot((tmp / "elsewhere").string()), before) << c.name;
  }
}

TEST(UpdateJournalOnDisk, VerifiesOnlyAReadableBoundedMatchingJournal) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const UpdatePlan plan = plan_in(tmp.str());
  const UpdateJournal expected = expected_update_journal(plan);
  const std::string text = *serialize_update_journal(expected);
  const std::string path = (tmp / "journal").string();
  // Each make sets up the path from nothing. The FIFO matters because a plain open for reading
  // waits for a writer, so a careless reader would hang here instead of failing. The oversized
  // journal is padded with kJournalLimit + 1 - text.size() spaces, which makes it exactly one byte
  // too long.
  const struct {
    std::string name;
    std::function<void()> make;
    bool verifies;
  } cases[] = {
      {"as written", [&] { testing::write_file(path, text); }, true},
      {"with a line feed after it", [&] { testing::write_file(path, text + "\n"); }, true},
      {"a link to it",
       [&] {
         testing::write_file(path + ".real", text);
         fs::create_symlink(path + ".real", path);
       },
       true},
      {"missing", [] {}, false},
      {"a directory", [&] { fs::create_directory(path); }, false},
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, false},
      {"65,537 bytes", [&] { testing::write_file(path, text + std::string(kJournalLimit + 1 - text.size(), ' ')); },
       false},
      {"another plan hash",
       [&] {
         // A well-formed journal with a single field changed, so it is the comparison that must
         // refuse it, not the parser.
         UpdateJournal other = expected;
         other.planSha256 = Sha256::hex("x");
         testing::write_file(path, *serialize_update_journal(other));
       },
       false},
  };
  for (const auto& c : cases) {
    // remove_all deletes a link itself and not what it points to, so the target of the link case
    // needs a removal of its own.
    fs::remove_all(path);
    fs::remove_all(path + ".real");
    c.make();
    const auto verified = verify_update_journal(path, expected, env);
    EXPECT_EQ(verified.has_value(), c.verifies) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error(), kMismatch) << c.name;
    }
  }
}

TEST(Markers, WrittenWholeOnceAndComparedAfterwards) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string token = Sha256::hex("plan");
  const std::string path = (tmp / "applied.marker").string();
  ASSERT_TRUE(write_marker(path, token, env));
  EXPECT_EQ(testing::read_file(path), token);
  // The temporary name must be gone after a successful write, leaving the marker alone in the
  // folder.
  EXPECT_EQ(testing::list_names(tmp.str()), std::vector<std::string>{"applied.marker"});
  const auto inode = testing::inode_of(path);
  EXPECT_TRUE(write_marker(path, token, env));
  // The second write found the marker and only compared it; the same inode shows that nothing was
  // put in its place.
  EXPECT_EQ(testing::inode_of(path), inode);
  EXPECT_TRUE(check_marker(path, token, env));
  EXPECT_EQ(write_marker(path, Sha256::hex("other"), env).error(), kMismatch);
  EXPECT_EQ(check_marker(path, Sha256::hex("other"), env).error(), kMismatch);
  // A missing marker is a mismatch for check_marker, whereas write_marker would create it.
  EXPECT_EQ(check_marker((tmp / "missing.marker").string(), token, env).error(), kMismatch);

  // One byte more than the token is already too much: a marker must hold the token exactly,
  // without the tolerance that the journal has for a line feed.
  testing::write_file(path, token + "\n");
  EXPECT_EQ(write_marker(path, token, env).error(), kMismatch);
  EXPECT_EQ(check_marker(path, token, env).error(), kMismatch);
}

TEST(Markers, AFailedOrInterruptedWriteLeavesNoTornMarker) {
  const std::string token = Sha256::hex("plan");
  testing::every_interruption({testing::kFails, testing::kDies}, [&](testing::InterruptedDisk& disk) {
    testing::TempDir tmp;
    const std::string path = (tmp / "payload-ready.marker").string();
    const auto written = write_marker(path, token, disk.env);
    if (!written) {
      // The folder starts empty, so no other marker can be in the way, and a mismatch would be the
      // wrong error for a failing disk.
      EXPECT_EQ(written.error(), kUnavailable);
    }
    // Absent, or whole when the process died after it or only the folder's
    // flush failed.
    const auto content = testing::read_file(path);
    EXPECT_TRUE(!content || *content == token);
    testing::QuietEnv quiet;
    // Must succeed from whatever the first write left: nothing, a leftover under the fixed
    // temporary name, which is removed first, or the whole marker, which is only compared.
    ASSERT_TRUE(write_marker(path, token, quiet));
    EXPECT_EQ(testing::read_file(path), token);
    // When the disk was not cut, the first write itself must have succeeded, and no temporary file
    // may remain.
    if (!disk.cut()) {
      ASSERT_TRUE(written);
      EXPECT_EQ(testing::list_names(tmp.str()), std::vector<std::string>{"payload-ready.marker"});
    }
  });
}

TEST(PreviousManifest, ReadFromTheSessionBackupsWithinItsLimit) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const SessionId session = testing::session_from("session");
  // An empty session id and a relative root are faults of the arguments and get their own error.
  // With good arguments and no file there, the answer is a mismatch instead.
  EXPECT_EQ(read_previous_manifest(InstallationRoot(tmp.str()), SessionId{}, env).error(),
            UpdateError(UpdateError::Kind::ManifestInvalid));
  EXPECT_EQ(read_previous_manifest(InstallationRoot("relative"), session, env).error(),
            UpdateError(UpdateError::Kind::ManifestInvalid));
  EXPECT_EQ(read_previous_manifest(InstallationRoot(tmp.str()), session, env).error(), kMismatch);

  const auto manifest = testing::installed_manifest({{"a", "1"}});
  const std::string backups = InstallationRoot(tmp.str()).session_backup(session);
  fs::create_directories(backups);
  // The file name is spelled out here, so a change of kPreviousManifestName makes the read below
  // fail.
  testing::write_file(backups + "/installed-manifest.previous.json",
                      *installation::serialize_installed_manifest(manifest));
  const auto read = read_previous_manifest(InstallationRoot(tmp.str()), session, env);
  ASSERT_TRUE(read);
  EXPECT_TRUE(installation::installed_manifests_equal(*read, manifest));
  // Valid JSON but no manifest: the reader refuses it, and the caller sees the same mismatch as
  // for a missing file.
  testing::write_file(backups + "/installed-manifest.previous.json", "{}");
  EXPECT_EQ(read_previous_manifest(InstallationRoot(tmp.str()), session, env).error(), kMismatch);
}

TEST(BuildUpdatePlan, NeedsAnExistingFolderAsRoot) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  testing::write_file((tmp / "file").string(), "x");
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  const auto request = [&](const std::string& root) {
    return PlanRequest{root, testing::session_from("s"), testing::release_from("a"), testing::release_from("b"),
                       Sha256::digest("m")};
  };
  // An empty diff still makes a plan, so in the cases below only the root decides.
  EXPECT_TRUE(plan_at_root(request(tmp.str()), UpdateDiff{}, env));
  // The root itself may be a link to a folder, unlike the session's folders beneath it, where a
  // link is refused.
  EXPECT_TRUE(plan_at_root(request((tmp / "link").string()), UpdateDiff{}, env));
  const UpdateError invalid = UpdateError::Kind::ManifestInvalid;
  EXPECT_EQ(plan_at_root(request((tmp / "file").string()), UpdateDiff{}, env).error(), invalid);
  EXPECT_EQ(plan_at_root(request((tmp / "missing").string()), UpdateDiff{}, env).error(), invalid);
}

}  // namespace
}  // namespace kestrune::update
