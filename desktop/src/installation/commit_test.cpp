/*
 * Runs the two-phase commit of a first installation against real temporary directories and checks
 * what it leaves behind: file trees, log lines and the recorded order of mutating calls. A test
 * stages an install journal and a downloaded payload, has the payload completed where it lies,
 * then has it moved into the destination; the staging removal tests go on from there. Disk calls
 * and log lines pile up in one file system object and one environment over a whole test, so a test
 * notes a count or clears the lines before the step it measures. Interrupted and failing runs are
 * made by editing the disk between steps or by failing one kind of operation on paths that contain
 * a given text.
 */
#include "installation/commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "installation/durable_file.h"
#include "installation/install_journal.h"
#include "installation/installation_root.h"
#include "platform/path_components.h"
#include "support/fault_injecting_file_system.h"
#include "support/install_scenario.h"
#include "support/installation_fixture.h"
#include "support/scripted_volumes.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsOp;
using testing::InstallScenario;
using testing::read_file;
using testing::ScenarioFile;
using testing::tree_of;
using testing::write_file;

// Compares whole lines, so a line that differs in a count or a path does not pass for the one
// expected.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Uses lstat, so a symbolic link gives its own number and not that of the file it leads to. A path
// that cannot be read gives 0, which means two missing files look like the same one; the tests
// therefore compare contents as well.
std::uint64_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Mutating calls other than those of the installation log.
std::vector<std::string> writes(const FaultInjectingFileSystem& fs) {
  // An entry is dropped when the log's name stands anywhere in it. A call that moves nothing can
  // still log, and counting that would upset the tests that compare the number of writes before
  // and after.
  std::vector<std::string> out;
  for (const std::string& entry : fs.journal()) {
    if (entry.find("kestrune-install.log") == std::string::npos) out.push_back(entry);
  }
  return out;
}

// GoogleTest builds a new fixture for every test, so the directories, the recorded calls and the
// fault rules start fresh. The usual order is stage, prepare, commit, and each step relies on what
// the one before left on disk.
class CommitTest : public ::testing::Test {
 protected:
  // Makes the parent folder but not the destination, so a test can decide whether the destination
  // exists before the commit. The parent path is already needed in the initializer list, ahead of
  // this body.
  explicit CommitTest(std::vector<ScenarioFile> files = testing::default_scenario_files())
      : scenario_(parent(), std::move(files)) {
    fs::create_directories(parent());
  }
  std::string parent() const { return tmp_.str() + "/games"; }
  const InstallationLayout& layout() const { return scenario_.layout(); }
  // The path has to be one of the plan, spelled exactly as there: the search result is
  // dereferenced without a check. The reference points into the layout the scenario owns.
  const PlanEntry& entry(std::string_view path) const {
    return *std::find_if(layout().entries.begin(), layout().entries.end(),
                         [&](const PlanEntry& e) { return e.path == path; });
  }
  // Where the file of `path` lands in the payload, and where its bytes arrive.
  std::string target(std::string_view path) const { return entry_target(layout(), entry(path)); }
  std::string part(std::string_view path) const { return entry_part(layout(), entry(path)); }
  // Preparation verifies the journal before it looks at the payload, so both are needed. A failed
  // assertion in here leaves this helper and not the calling test, which goes on with the failure
  // recorded.
  void stage() {
    ASSERT_TRUE(write_install_journal(layout(), env_));
    ASSERT_TRUE(scenario_.download(fs_));
  }
  // The volume is scripted: the name given here decides which rules preparation follows, whatever
  // file system the temporary directory is really on.
  std::expected<void, InstallationError> prepare(std::string_view filesystem = "NTFS") {
    return prepare_installation_commit(layout(), scenario_.identity(),
                                       testing::volume_named(std::string(filesystem)), env_);
  }
  std::expected<CommitState, InstallationError> commit() {
    return commit_prepared_installation(layout(), scenario_.identity(), env_);
  }
  // Leaves out the installation log, which lands in the destination too but is no part of the
  // plan; what remains can be compared with the scenario's expected tree as a whole.
  std::map<std::string, std::string> installed() const {
    return tree_of(scenario_.destination(), {"kestrune-install.log"});
  }

  // The order of these members matters, as they are constructed from top to bottom: the scenario
  // takes its parent path from the first directory, and the environment is given the file system
  // and the second directory. Destruction runs the other way, so the directories outlive what
  // works in them.
  testing::TempDir tmp_;
  testing::TempDir user_tmp_;
  InstallScenario scenario_;
  FaultInjectingFileSystem fs_{platform::posix_file_system()};
  testing::TestEnv env_{fs_, user_tmp_.str()};
};

// The lower-case volume name is deliberate: it has to be accepted just like NTFS in the other
// tests.
TEST_F(CommitTest, PreparesDuplicatesAsFilesOfTheirOwnAndCommitsTheWholePayload) {
  stage();
  ASSERT_TRUE(prepare("ntfs"));
  const std::string primary = target("data/level1.pak");
  const std::string duplicate = target("data/shared/level1.pak");
  // A hard link would have the same bytes and the same inode. Equal bytes under different inodes
  // show a file of its own.
  EXPECT_NE(inode(primary), inode(duplicate));
  EXPECT_EQ(read_file(duplicate), read_file(primary));
  EXPECT_TRUE(contains(testing::log_lines(env_), "materialize_duplicate_paths: completed, 2 duplicates processed"));
  EXPECT_TRUE(contains(testing::log_lines(env_), "prepare_installation_commit: completed successfully"));

  // Drops the lines of the preparation, so that the list below can be compared in full. That pins
  // the order of the steps too: recovery is checked before the payload's manifest, and the
  // destination is made before the move.
  env_.clear_lines();
  ASSERT_EQ(commit(), CommitState::Committed);
  EXPECT_EQ(installed(), scenario_.expected_tree());
  EXPECT_EQ(testing::log_lines(env_),
            (std::vector<std::string>{"commit_prepared_installation: checking recovery",
                                      "commit_prepared_installation: verifying installed manifest in payload",
                                      "commit_prepared_installation: ensuring final_root directory exists",
                                      "commit_prepared_installation: moving payload into destination",
                                      "commit_prepared_installation: completed successfully"}));
  // The installed manifest is the very last file to reach the destination.
  std::vector<std::string> renames;
  for (const std::string& w : writes(fs_)) {
    // The space after the word keeps rename_no_replace entries out. An entry ends with the path
    // renamed to, which is why the check below can look at its end.
    if (w.starts_with("rename ")) renames.push_back(w);
  }
  ASSERT_FALSE(renames.empty());
  EXPECT_TRUE(renames.back().ends_with(scenario_.destination() + "/.kestrune/installed-manifest.json"))
      << renames.back();
  // Lines logged once the destination existed landed in it.
  EXPECT_TRUE(read_file(scenario_.destination() + "/kestrune-install.log")
                  ->ends_with("commit_prepared_installation: completed successfully\n"));
  // Only the journal remains in the staging root.
  EXPECT_EQ(tree_of(layout().stagingRoot).size(), 1u);
  EXPECT_FALSE(fs::exists(payload_root(layout())));

  // Committing again finds the installation and moves nothing.
  env_.clear_lines();
  // Counted after the first commit, so a single further write by the second one would show.
  const auto before = writes(fs_).size();
  EXPECT_EQ(commit(), CommitState::AlreadyCommitted);
  EXPECT_EQ(testing::log_lines(env_), std::vector<std::string>{"commit_prepared_installation: checking recovery"});
  EXPECT_EQ(writes(fs_).size(), before);
}

// Every destination directory that took an entry is flushed after its
// last entry arrived and before the installed manifest's rename; so is
// every folder of a directory that moved whole, as the destination held
// none of that name.
TEST_F(CommitTest, FlushesEveryFilledDirectoryBeforeTheManifestMoves) {
  stage();
  ASSERT_TRUE(prepare());
  // The preparation's calls are in the same record. The commit's begin at this index, and the
  // searches start from it.
  const auto start = writes(fs_).size();
  ASSERT_EQ(commit(), CommitState::Committed);
  const std::vector<std::string> w = writes(fs_);
  const std::string manifest = scenario_.destination() + "/.kestrune/installed-manifest.json";
  // Matches on the path after the arrow, so the manifest's move is found whichever kind of rename
  // made it. It is the end of the range checked below.
  const auto manifest_move = std::find_if(w.begin() + static_cast<std::ptrdiff_t>(start), w.end(),
                                          [&](const std::string& e) { return e.ends_with(" -> " + manifest); });
  ASSERT_NE(manifest_move, w.end());
  std::size_t checked = 0;
  for (auto it = w.begin() + static_cast<std::ptrdiff_t>(start); it != manifest_move; ++it) {
    const auto arrow = it->find(" -> ");
    if (!(it->starts_with("rename ") || it->starts_with("rename_no_replace ")) || arrow == std::string::npos) {
      continue;
    }
    // Skips the four characters of the arrow with its two spaces, which leaves the path renamed
    // to.
    const std::string to = it->substr(arrow + 4);
    // A rename changes the folder that receives the entry, so that folder has to be flushed. When
    // the entry is itself a directory, its whole subtree came with the one rename, and the folders
    // inside are added because no rename of their own would bring them up. The tree is read after
    // the commit, when the target is in place.
    std::vector<std::string> flushed{platform::containing_directory(to)};
    if (fs::is_directory(to)) {
      flushed.push_back(to);
      for (const auto& inside : fs::recursive_directory_iterator(to)) {
        if (inside.is_directory()) flushed.push_back(inside.path().string());
      }
    }
    for (const std::string& folder : flushed) {
      // The search runs from just after this rename up to the manifest's. A flush made before the
      // entry arrived, or after the manifest moved, does not count, and the range's end means none
      // was found.
      EXPECT_NE(std::find(it + 1, manifest_move, "sync_directory " + folder), manifest_move)
          << *it << ": " << folder;
    }
    ++checked;
  }
  // Keeps the loop from passing without having checked much: at least four moves must have come
  // before the manifest.
  EXPECT_GT(checked, 3u);
  // The destination held no data folder: it moved in one rename, its
  // subfolder with it.
  const std::string data_move = "rename_no_replace " + payload_root(layout()) + "/data -> " +
                                scenario_.destination() + "/data";
  EXPECT_NE(std::find(w.begin() + static_cast<std::ptrdiff_t>(start), manifest_move, data_move), manifest_move);
  // The manifest's own directory and the root are flushed after it.
  EXPECT_NE(std::find(manifest_move, w.end(), "sync_directory " + scenario_.destination() + "/.kestrune"), w.end());
  EXPECT_NE(std::find(manifest_move, w.end(), "sync_directory " + scenario_.destination()), w.end());
}

// The result has to be the same as on a volume that clones files: a duplicate with an inode of its
// own, and a complete tree after the commit.
TEST_F(CommitTest, ExfatPreparesWithCopies) {
  stage();
  ASSERT_TRUE(prepare("exFAT"));
  const std::string primary = target("data/level1.pak");
  const std::string duplicate = target("data/shared/level1.pak");
  EXPECT_NE(inode(primary), inode(duplicate));
  EXPECT_EQ(read_file(duplicate), read_file(primary));
  ASSERT_EQ(commit(), CommitState::Committed);
  EXPECT_EQ(installed(), scenario_.expected_tree());
}

TEST_F(CommitTest, AFailedCopyLeavesNeitherAPartialCopyNorATemporary) {
  stage();
  // The text matches the names of the temporary files that copies are written to, so the fault
  // strikes while a duplicate is being made and leaves the staged download alone.
  fs_.fail_on(FsOp::Copy, ".kestrune-", ENOSPC);
  EXPECT_EQ(prepare("NTFS").error(), InstallationError::FilesystemUnavailable);
  const auto lines = testing::log_lines(env_);
  // The paths in the middle of the line depend on the temporary directory, so the start and the
  // end are compared. The end carries the system's text and number for ENOSPC, 28.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("materialize_duplicate_paths: copy failed for \"") &&
           l.ends_with(": No space left on device (os error 28)");
  })) << testing::log_lines(env_).back();
  EXPECT_FALSE(fs::exists(target("data/shared/level1.pak")));
  // An empty folder says more than the missing target above: a half-written temporary under
  // another name would be counted here.
  EXPECT_EQ(tree_of(fs::path(target("data/shared/level1.pak")).parent_path()).size(), 0u);
}

// A duplicate an earlier build made as a hard link of its primary is made
// again as a copy; one of full length that is a file of its own is kept.
TEST_F(CommitTest, ADuplicateThatIsItsPrimarysOwnFileIsCopiedAgain) {
  stage();
  ASSERT_TRUE(prepare());
  const std::string primary = target("data/level1.pak");
  const std::string duplicate = target("data/shared/level1.pak");
  // Noted to show that a second preparation keeps the finished copy. Had it been made anew beside
  // the old one, the inode would differ.
  const std::uint64_t copy = inode(duplicate);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(inode(duplicate), copy);

  // The link has the right length and the right bytes, so neither gives it away. What marks it is
  // that it is the same file as its primary.
  fs::remove(duplicate);
  fs::create_hard_link(primary, duplicate);
  ASSERT_TRUE(prepare());
  EXPECT_NE(inode(duplicate), inode(primary));
  EXPECT_EQ(read_file(duplicate), read_file(primary));
}

// Four paths of one object, in four folders: three copies in one batch.
class SharedObjectTest : public CommitTest {
 protected:
  // The first path in the plan is the primary that the other three are copied from, so b, c and d
  // are the copies, in that order.
  SharedObjectTest()
      : CommitTest({{"a/one.bin", 1, 700}, {"b/one.bin", 1, 700}, {"c/one.bin", 1, 700}, {"d/one.bin", 1, 700}}) {}
};

// A copy that cannot be made is the answer: the copies before it in the
// plan stand whole, none after it stays, and no temporary is left. Made
// again, every copy stands.
TEST_F(SharedObjectTest, TheFirstCopyThatFailsIsTheAnswerAndNothingAfterItStays) {
  stage();
  // Fails the second of the three copies at the flush of its temporary file. That leaves one copy
  // before the failure, which must stand, and one after it, which must not stay.
  fs_.fail_on(FsOp::Sync, "/c/.kestrune-", EIO);
  EXPECT_EQ(prepare().error(), InstallationError::FilesystemUnavailable);
  std::vector<std::string> failed;
  for (const std::string& line : testing::log_lines(env_)) {
    if (line.starts_with("materialize_duplicate_paths: copy failed for ")) failed.push_back(line);
  }
  // One line for the whole batch, naming the copy in c, even if work on d had begun as well.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].find("-> \"" + target("c/one.bin") + "\": ") != std::string::npos) << failed[0];
  EXPECT_EQ(read_file(target("b/one.bin")), read_file(target("a/one.bin")));
  for (const char* folder : {"c", "d"}) EXPECT_EQ(tree_of(payload_root(layout()) + "/" + folder).size(), 0u);

  // With the fault gone the same call is made again on what the failed one left, without staging
  // anew. That is how an interrupted preparation is resumed.
  fs_.clear_rules();
  ASSERT_TRUE(prepare());
  // Collects the inode of each path, so a size of four means four separate files; one hard link
  // among them would make it three. A missing file would add 0 and still count, which is why the
  // contents are compared first.
  std::set<std::uint64_t> files;
  for (const char* path : {"a/one.bin", "b/one.bin", "c/one.bin", "d/one.bin"}) {
    EXPECT_EQ(read_file(target(path)), read_file(target("a/one.bin"))) << path;
    files.insert(inode(target(path)));
  }
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(CommitTest, PreparingTwiceWritesNothingTheSecondTime) {
  stage();
  ASSERT_TRUE(prepare());
  // The first run has written the duplicates and the payload's manifest. The second must recognise
  // them as finished, so the number of recorded calls may not grow.
  const auto before = writes(fs_).size();
  ASSERT_TRUE(prepare());
  EXPECT_EQ(writes(fs_).size(), before);
}

TEST_F(CommitTest, PromotesOnlyAPartFileWhoseBytesHashRight) {
  stage();
  const std::string target_file = target("docs/readme.txt");
  const std::string part_file = part("docs/readme.txt");
  const std::string bytes = *read_file(target_file);
  // Recreates the state in which all bytes have arrived but the part file has not been renamed to
  // its target yet.
  fs::rename(target_file, part_file);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read_file(target_file), bytes);
  EXPECT_FALSE(fs::exists(part_file));

  // A full-length part file with other bytes is never promoted.
  fs::remove_all(tmp_.path());
  // Emptying the temporary directory took the parent folder with it, and it is otherwise made just
  // once, in the constructor. The path strings taken above stay valid, as the layout is the same.
  fs::create_directories(parent());
  stage();
  fs::remove(target_file);
  std::string wrong = bytes;
  // Flips one bit and keeps the length, so that the digest alone can tell the part file is wrong.
  wrong[0] ^= 1;
  write_file(part_file, wrong);
  env_.clear_lines();
  EXPECT_EQ(prepare().error(), InstallationError::PayloadIncomplete);
  EXPECT_FALSE(fs::exists(target_file));
  EXPECT_EQ(read_file(part_file), wrong);
  const auto lines = testing::log_lines(env_);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("prepare_installation_commit: file 3/7 target missing \"" + target_file +
                         "\": No such file or directory");
  }));
}

TEST_F(CommitTest, DuplicateWhoseManifestEntryDiffersIsRefused) {
  std::vector<ScenarioFile> files = testing::default_scenario_files();
  InstallScenario base(parent(), files);
  std::vector<FileRecord> manifest;
  for (const PlanEntry& e : base.layout().entries) {
    manifest.push_back({e.path, e.storageObjectId, e.sha256, e.sizeBytes});
  }
  // Claims the storage object of the second record but gives another digest, so two records
  // disagree about what one object holds. Building the layout accepts this; the refusal comes when
  // the duplicates are made.
  manifest.push_back({"data/odd.pak", manifest[1].storageObjectId, testing::digest(std::string(64, '0')), 5000});
  const auto layout = build_installation_layout(InstallationRoot(base.destination()), base.session_id(), manifest);
  ASSERT_TRUE(layout);
  // The journal has to be written for this longer plan. With the scenario's own, preparation would
  // already stop at the journal check and never reach the duplicates.
  ASSERT_TRUE(write_install_journal(*layout, env_));
  ASSERT_TRUE(base.download(fs_));
  EXPECT_EQ(prepare_installation_commit(*layout, base.identity(), testing::volume_named("NTFS"), env_).error(),
            InstallationError::ManifestPathInvalid);
  // The scenario's seven entries take the positions 0 to 6, so the record added at the end is
  // number 7.
  EXPECT_TRUE(contains(testing::log_lines(env_), "materialize_duplicate_paths: manifest mismatch at 7"));
}

TEST_F(CommitTest, ReportsTheFileThatIsShort) {
  stage();
  const std::string target_file = target("Data2/x.bin");
  // The plan gives this file one byte. Emptied, it still exists, so it is reported by its size and
  // not as missing.
  write_file(target_file, "");
  EXPECT_EQ(prepare().error(), InstallationError::PayloadIncomplete);
  EXPECT_TRUE(contains(testing::log_lines(env_), "prepare_installation_commit: file 6/7 size mismatch \"" +
                                                     target_file + "\": expected 1 got 0"));
}

TEST_F(CommitTest, EmptyFilesNeedNoDownload) {
  ASSERT_TRUE(write_install_journal(layout(), env_));
  ASSERT_TRUE(scenario_.download(fs_));
  // Two ways for an empty file to be wrong: one is missing, the other holds bytes it should not.
  // Preparation makes the first and empties the second, since there is nothing to fetch for
  // either.
  fs::remove(target("empty.cfg"));
  write_file(target("config/empty-copy.cfg"), "stale bytes");
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read_file(target("empty.cfg")), "");
  EXPECT_EQ(read_file(target("config/empty-copy.cfg")), "");
}

TEST_F(CommitTest, PayloadManifestFromAnotherPlanIsAMismatch) {
  stage();
  InstalledManifest other = expected_installed_manifest(layout(), scenario_.identity());
  // One field is enough. The document is otherwise the expected one and reads back without error.
  other.version = "9.9";
  fs::create_directories(payload_root(layout()) + "/.kestrune");
  // Put there before preparation runs, which then finds a manifest in the payload and must compare
  // it with the plan instead of taking the work as done.
  write_file(InstallationRoot(payload_root(layout())).installed_manifest(), *serialize_installed_manifest(other));
  EXPECT_EQ(prepare().error(), InstallationError::JournalMismatch);
  EXPECT_EQ(testing::log_lines(env_).back(), "prepare_installation_commit: installed-manifest mismatch");
}

TEST_F(CommitTest, UnsupportedFileSystemFailsAtStepThree) {
  stage();
  // The journal is in order here, so the list shows how far preparation gets: identity and journal
  // pass, and the volume's name is refused before a file is copied. The name is logged in
  // capitals.
  EXPECT_EQ(prepare("ReFS").error(), InstallationError::FilesystemUnsupported);
  EXPECT_EQ(testing::log_lines(env_),
            (std::vector<std::string>{"prepare_installation_commit: step 1 - validate identity",
                                      "prepare_installation_commit: step 2 - verify journal",
                                      "prepare_installation_commit: step 3 - materialize duplicates",
                                      "materialize_duplicate_paths: starting",
                                      "materialize_duplicate_paths: unsupported filesystem: REFS"}));
  env_.clear_lines();
  // Now the volume is a supported one and the journal is missing, so the call ends a step earlier,
  // at the journal check.
  fs::remove(install_journal_path(layout()));
  EXPECT_EQ(prepare().error(), InstallationError::JournalMismatch);
  EXPECT_EQ(testing::log_lines(env_).back(), "verify_journal failed: JournalMismatch");
}

TEST_F(CommitTest, InstallsIntoAFolderThatHoldsTheUsersFiles) {
  const std::string dest = scenario_.destination();
  // Three cases side by side: a file the plan does not know, which must stay; one at a path of the
  // plan, which is replaced; and one beside the destination, which is not touched.
  write_file(dest + "/saves/slot1.dat", "progress");
  write_file(dest + "/docs/readme.txt", "an older readme");
  // Read-only on purpose. On POSIX a rename over a file needs write permission on the folder and
  // not on the file, so this must not stop the replacement.
  fs::permissions(dest + "/docs/readme.txt", fs::perms::owner_read);
  write_file(parent() + "/notes.txt", "beside");
  stage();
  ASSERT_TRUE(prepare());
  ASSERT_EQ(commit(), CommitState::Committed);
  auto expected = scenario_.expected_tree();
  expected["saves/slot1.dat"] = "progress";
  EXPECT_EQ(installed(), expected);
  EXPECT_EQ(read_file(parent() + "/notes.txt"), "beside");
}

TEST_F(CommitTest, NeverWritesThroughALinkInTheDestination) {
  const std::string dest = scenario_.destination();
  const std::string elsewhere = tmp_.str() + "/elsewhere";
  write_file(elsewhere + "/keep", "outside");
  fs::create_directories(dest);
  // If the commit followed this link, the files under data would end up in the other folder,
  // outside the destination.
  fs::create_directory_symlink(elsewhere, dest + "/data");
  stage();
  ASSERT_TRUE(prepare());
  EXPECT_EQ(commit().error(), InstallationError::ReparsePoint);
  EXPECT_EQ(tree_of(elsewhere), (std::map<std::string, std::string>{{"keep", "outside"}}));
  EXPECT_FALSE(fs::exists(InstallationRoot(dest).installed_manifest()));

  // A file where a directory belongs is not replaced either.
  fs::remove(dest + "/data");
  // The failed commit left the payload usable, so the same one is committed again, this time
  // against a plain file in the folder's place.
  write_file(dest + "/data", "a user file");
  EXPECT_EQ(commit().error(), InstallationError::RootInvalid);
  EXPECT_EQ(read_file(dest + "/data"), "a user file");
}

TEST_F(CommitTest, AFailedMoveKeepsTheFileAlreadyInTheDestination) {
  const std::string dest = scenario_.destination();
  write_file(dest + "/docs/readme.txt", "the user's own readme");
  stage();
  ASSERT_TRUE(prepare());
  // The first rule fails the move onto the user's file. The second fails renames of a temporary
  // copy beside it, so the file cannot be replaced by that route either.
  fs_.fail_on(FsOp::Rename, "/docs/readme.txt", EACCES);
  fs_.fail_on(FsOp::Rename, dest + "/docs/.kestrune-", EACCES);
  EXPECT_EQ(commit().error(), InstallationError::FilesystemUnavailable);
  EXPECT_EQ(read_file(dest + "/docs/readme.txt"), "the user's own readme");
  EXPECT_FALSE(fs::exists(InstallationRoot(dest).installed_manifest()));
  EXPECT_EQ(tree_of(dest + "/docs").size(), 1u);  // no temporary copy left behind
  // Without an installed manifest in the destination the state is simply not committed, and the
  // commit may be repeated.
  EXPECT_EQ(check_commit_recovery(layout(), scenario_.identity(), env_), CommitState::NotCommitted);
}

TEST_F(CommitTest, MovesAcrossVolumesByCopying) {
  stage();
  ASSERT_TRUE(prepare());
  // EXDEV is what a rename between two file systems gives. Both kinds of rename out of the payload
  // fail with it, while renames within the destination still work, so copies made there can take
  // their final names.
  fs_.fail_on(FsOp::Rename, payload_root(layout()), EXDEV);
  fs_.fail_on(FsOp::RenameNoReplace, payload_root(layout()), EXDEV);
  env_.clear_lines();
  ASSERT_EQ(commit(), CommitState::Committed);
  EXPECT_EQ(installed(), scenario_.expected_tree());
  // Each file was copied at once, without a pause or a failure line, and
  // the original removed.
  EXPECT_EQ(tree_of(payload_root(layout())).size(), 0u);
  // A rename across volumes would fail again however long one waited, so no pause for a retry may
  // be recorded.
  EXPECT_TRUE(env_.pauses().empty());
  for (const std::string& line : env_.lines()) {
    EXPECT_FALSE(line.starts_with("rename_with_retry failed")) << line;
  }
}

TEST_F(CommitTest, RecoveryCheckRules) {
  const ReleaseIdentity& identity = scenario_.identity();
  ReleaseIdentity bad = identity;
  // The identity is checked before the disk: nothing exists yet, and the answer is still about the
  // identity.
  bad.version = "";
  EXPECT_EQ(check_commit_recovery(layout(), bad, env_).error(), InstallationError::IdentityInvalid);
  // No destination and no staging root: the journal check's answer.
  EXPECT_EQ(check_commit_recovery(layout(), identity, env_).error(), InstallationError::RootInvalid);
  fs::create_directories(scenario_.destination());
  // A destination without a staging root needs no journal: there is nothing staged that one would
  // have to vouch for.
  EXPECT_EQ(check_commit_recovery(layout(), identity, env_), CommitState::NotCommitted);
  fs::create_directories(layout().stagingRoot);
  // Once a staging root exists, the journal is required, and an empty root has none.
  EXPECT_EQ(check_commit_recovery(layout(), identity, env_).error(), InstallationError::JournalMismatch);
  fs::remove(layout().stagingRoot);
  fs::remove(scenario_.destination());
  write_file(scenario_.destination(), "file");
  EXPECT_EQ(check_commit_recovery(layout(), identity, env_).error(), InstallationError::RootInvalid);
}

TEST_F(CommitTest, StaleTemporaryFilesInThePayloadAreNotInstalled) {
  stage();
  ASSERT_TRUE(prepare());
  // One beside the files of a folder that moves whole, one a folder deeper.
  for (const std::string folder : {"/data/", "/data/shared/"}) {
    // The destination has no data folder, so the payload's moves whole in a single rename and
    // would carry these leftovers along. Comparing the complete tree finds them at either depth.
    write_file(payload_root(layout()) + folder + ".kestrune-3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b.tmp",
               "half a copy");
  }
  ASSERT_EQ(commit(), CommitState::Committed);
  EXPECT_EQ(installed(), scenario_.expected_tree());
}

TEST_F(CommitTest, AnInstalledManifestDifferingInAnyFieldIsNeverTakenOrRepaired) {
  stage();
  ASSERT_TRUE(prepare());
  ASSERT_EQ(commit(), CommitState::Committed);
  const std::string path = InstallationRoot(scenario_.destination()).installed_manifest();
  const InstalledManifest good = expected_installed_manifest(layout(), scenario_.identity());
  // Each change touches one thing in an otherwise correct manifest, so a field left out of the
  // comparison shows up as a failure of its own. The changed path differs in the case of one
  // letter, and the last two alter the number of files.
  const std::vector<void (*)(InstalledManifest&)> changes = {
      [](InstalledManifest& m) { m.schemaVersion = 2; },
      [](InstalledManifest& m) { m.sessionId = "3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B"; },
      [](InstalledManifest& m) { m.releaseId = "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f81"; },
      [](InstalledManifest& m) { m.editionId = "11111111-2222-4333-8444-555555555556"; },
      [](InstalledManifest& m) { m.version = "1.4.3"; },
      [](InstalledManifest& m) { m.manifestSha256 = testing::flipped(m.manifestSha256); },
      [](InstalledManifest& m) { m.files[1].path = "data/Level1.pak"; },
      [](InstalledManifest& m) { m.files[1].storageObjectId = "00000000-0000-4000-8000-999999999999"; },
      [](InstalledManifest& m) { m.files[1].sha256 = testing::flipped(m.files[1].sha256); },
      [](InstalledManifest& m) { m.files[1].sizeBytes += 1; },
      [](InstalledManifest& m) { m.files.pop_back(); },
      [](InstalledManifest& m) { m.files.push_back(m.files.back()); },
  };
  for (const auto change : changes) {
    // Starts from the good manifest every time, so the changes do not add up.
    InstalledManifest m = good;
    change(m);
    const std::string text = *serialize_installed_manifest(m);
    write_file(path, text);
    EXPECT_EQ(
        verify_installed_manifest(InstallationRoot(scenario_.destination()), layout(), scenario_.identity(), env_)
            .error(),
        InstallationError::JournalMismatch);
    // A differing manifest is no error here: the journal still verifies, so the answer is that the
    // commit has to happen. The file itself must stay as it was, byte for byte.
    EXPECT_EQ(check_commit_recovery(layout(), scenario_.identity(), env_), CommitState::NotCommitted);
    EXPECT_EQ(read_file(path), text);
  }

  // A link to the right document, or an oversized one, is not taken either.
  const std::string copy = tmp_.str() + "/copy.json";
  // The content behind the link is exactly right, so being a link is the one thing against it.
  write_file(copy, *serialize_installed_manifest(good));
  fs::remove(path);
  fs::create_symlink(copy, path);
  EXPECT_EQ(check_commit_recovery(layout(), scenario_.identity(), env_), CommitState::NotCommitted);
  fs::remove(path);
  // Spaces after the document are valid JSON, so the text would still parse. Their number alone
  // equals the limit, which puts the whole file over it.
  write_file(path, *serialize_installed_manifest(good) + std::string(kInstalledManifestLimit, ' '));
  EXPECT_EQ(check_commit_recovery(layout(), scenario_.identity(), env_), CommitState::NotCommitted);
}

class StagingRemovalTest : public CommitTest {
 protected:
  void install() {
    stage();
    ASSERT_TRUE(prepare());
    ASSERT_EQ(commit(), CommitState::Committed);
  }
  // Passes the session, release and digest that were really installed, so a refusal comes from
  // what is on disk and not from the arguments.
  std::expected<void, InstallationError> remove() {
    const ReleaseIdentity& id = scenario_.identity();
    return remove_install_staging(InstallationRoot(scenario_.destination()), scenario_.session_id(), id.releaseId,
                                  id.manifestSha256, env_);
  }
};

TEST_F(StagingRemovalTest, RemovesOnlyAStagingRootHoldingTheJournal) {
  install();
  const ReleaseIdentity& id = scenario_.identity();
  // Everything on disk matches here; the release asked for is another one, and that alone must
  // stop the removal.
  EXPECT_EQ(remove_install_staging(InstallationRoot(scenario_.destination()), scenario_.session_id(),
                                   "0c7a1f7e-3b2d-4c8e-9a61-000000000000", id.manifestSha256, env_)
                .error(),
            InstallationError::JournalMismatch);

  // Even an empty payload folder counts as something besides the journal. The journal must survive
  // the refusal, so the check has to come before anything is deleted.
  fs::create_directory(payload_root(layout()));
  EXPECT_EQ(remove().error(), InstallationError::JournalMismatch);
  EXPECT_TRUE(fs::exists(install_journal_path(layout())));
  fs::remove(payload_root(layout()));

  ASSERT_TRUE(remove());
  EXPECT_FALSE(fs::exists(layout().stagingRoot));
  EXPECT_TRUE(remove());  // already gone

  // The state left when a removal is interrupted between deleting the journal and deleting the
  // folder. Repeating the call has to finish the job.
  fs::create_directory(layout().stagingRoot);
  ASSERT_TRUE(remove());  // empty
  EXPECT_FALSE(fs::exists(layout().stagingRoot));
}

TEST_F(StagingRemovalTest, NeverRemovesAStagingRootWhoseJournalDiffers) {
  install();
  const std::string journal = install_journal_path(layout());
  const std::string text = *read_file(journal);
  // Cuts the last two characters and adds three, so the journal is one character longer than the
  // one the plan gives.
  write_file(journal, text.substr(0, text.size() - 2) + "0\"}");
  EXPECT_EQ(remove().error(), InstallationError::JournalMismatch);
  EXPECT_TRUE(fs::exists(journal));

  // An installed manifest that differs from the plan is refused too.
  write_file(journal, text);
  // The right journal is back in place, so the refusals from here on can come from the installed
  // manifest alone.
  const std::string manifest = InstallationRoot(scenario_.destination()).installed_manifest();
  const InstalledManifest good = *read_json_file_bounded(manifest, env_);
  InstalledManifest m = good;
  m.files[0].sizeBytes += 1;
  write_file(manifest, *serialize_installed_manifest(m));
  EXPECT_EQ(remove().error(), InstallationError::JournalMismatch);
  EXPECT_TRUE(fs::exists(journal));

  // So is one of another schema version, although it reads back.
  m = good;
  m.schemaVersion = 0;
  write_file(manifest, *serialize_installed_manifest(m));
  EXPECT_EQ(remove().error(), InstallationError::JournalMismatch);
  EXPECT_TRUE(fs::exists(journal));
}

}  // namespace
}  // namespace kestrune::installation
