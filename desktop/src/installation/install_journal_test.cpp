/*
 * Checks, on a real temporary directory, that a staging root is published together with its
 * journal and is afterwards accepted only for the same plan. The tests write a journal through the
 * code under test, then replace or edit it on disk and expect the same verdict from verifying and
 * from writing again. Faults are injected through the file system wrapper, while setup and
 * inspection go to the disk directly. The last tests interrupt a first write and start from
 * missing parent directories.
 */
#include "installation/install_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "common/file_record.h"
#include "installation/durable_file.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/interruptions.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

using testing::FaultInjectingFileSystem;
using testing::FsOp;
using testing::read_file;
using testing::write_file;

// Gives each test an empty parent directory, one plan inside it and a file system that counts
// changes. The wrapper fs_ must be declared before env_, which is built from it.
class InstallJournalTest : public ::testing::Test {
 protected:
  // Only the destination and session vary between plans; the single file record is fixed. A
  // different destination is therefore enough to give a different journal.
  InstallationLayout plan(std::string_view destination,
                          const SessionId& session = "3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B") {
    return *build_installation_layout(InstallationRoot(destination), session,
                                      std::vector{FileRecord{"a", "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80",
                                                             testing::digest(std::string(64, 'a')), 3}});
  }
  std::string journal_text() const { return *read_file(install_journal_path(layout_)); }
  std::vector<std::string> parent_entries() const { return testing::list_names(tmp_.str()); }

  testing::TempDir tmp_;
  // The backslash and the quotes in the folder name make the final root need escaping in the JSON
  // text.
  InstallationLayout layout_ = plan(tmp_.str() + "/Title \\ \"x\"");
  FaultInjectingFileSystem fs_{platform::posix_file_system()};
  testing::TestEnv env_{fs_};
};

TEST_F(InstallJournalTest, WritesOnceAndVerifiesAfterwards) {
  ASSERT_TRUE(write_install_journal(layout_, env_));
  // Compared as exact text, which pins the member order, the compact form and the escapes: one
  // backslash in the path becomes two, and each quote gains one.
  EXPECT_EQ(journal_text(),
            "{\"schemaVersion\":1,\"sessionId\":\"3F1C2B7A-9D4E-4F10-8A2B-"
            "6C7D8E9F0A1B\",\"finalRoot\":\"" +
                tmp_.str() + "/Title \\\\ \\\"x\\\"\",\"planSha256\":\"" + layout_.planSha256.hex() + "\"}");
  EXPECT_TRUE(std::filesystem::is_directory(payload_root(layout_)));
  EXPECT_TRUE(layout_.stagingRoot.ends_with("/.kestrune-staging-3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B"));
  // Nothing else appeared beside the destination.
  EXPECT_EQ(parent_entries(), std::vector<std::string>{".kestrune-staging-3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B"});

  // A second run verifies the journal, makes a missing payload again and
  // writes nothing else.
  std::filesystem::remove(payload_root(layout_));
  // Counting changes shows more than the end state would: a journal rewritten with the same bytes
  // would also raise the count.
  const auto before = fs_.mutations();
  ASSERT_TRUE(write_install_journal(layout_, env_));
  EXPECT_EQ(fs_.mutations(), before + 1);  // the payload directory
  EXPECT_TRUE(std::filesystem::is_directory(payload_root(layout_)));
  EXPECT_TRUE(verify_journal(layout_, env_));
}

TEST_F(InstallJournalTest, ADifferentPlanForTheSameSessionIsAMismatch) {
  ASSERT_TRUE(write_install_journal(layout_, env_));
  const std::string written = journal_text();
  // The staging root's name depends on the parent and the session only, so both plans meet at the
  // same directory and differ in the journal's contents.
  const InstallationLayout other = plan(tmp_.str() + "/Other");  // same parent, same session
  EXPECT_EQ(write_install_journal(other, env_).error(), InstallationError::JournalMismatch);
  EXPECT_EQ(verify_journal(other, env_).error(), InstallationError::JournalMismatch);
  EXPECT_EQ(journal_text(), written);  // never repaired
}

TEST_F(InstallJournalTest, RefusesEveryJournalItWouldNotWrite) {
  ASSERT_TRUE(write_install_journal(layout_, env_));
  const std::string good = journal_text();
  // Starts at the first comma, just after the schema version's value, so a case can put another
  // version in front and keep the rest valid.
  const std::string tail = good.substr(good.find(','));
  const std::string journal = install_journal_path(layout_);
  const std::string reordered = "{\"planSha256\":\"" + layout_.planSha256.hex() + "\",\"finalRoot\":\"" +
                                tmp_.str() +
                                "/Title \\\\ \\\"x\\\"\",\"sessionId\":\"3F1C2B7A-9D4E-4F10-8A2B-"
                                "6C7D8E9F0A1B\",\"schemaVersion\":1}";
  // Trailing spaces bring the first text to exactly 65,536 bytes, which is accepted, and the
  // second to 65,537, which is not. Member order and outer white space do not matter, but an extra
  // member, a repeated one, an array or an empty file is refused. Version 2 fits the 8-bit field
  // and differs from 1, while 256 does not fit at all.
  const struct {
    std::string text;
    bool verifies;
  } cases[] = {
      {good + std::string(kJournalLimit - good.size(), ' '), true},
      {good + std::string(kJournalLimit - good.size() + 1, ' '), false},
      {"\n" + reordered + "\n", true},
      {"{\"schemaVersion\":2" + tail, false},
      {"{\"schemaVersion\":256" + tail, false},
      {good.substr(0, good.size() - 1) + ",\"extra\":0}", false},
      {good.substr(0, good.size() - 1) + ",\"planSha256\":\"x\"}", false},
      {"[1,\"3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B\",\"x\"]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(journal, c.text);
    const auto result = verify_journal(layout_, env_);
    EXPECT_EQ(result.has_value(), c.verifies) << c.text.substr(0, 80);
    if (!result) {
      EXPECT_EQ(result.error(), InstallationError::JournalMismatch);
    }
  }

  // A link to a journal that would verify is not read.
  write_file(tmp_.str() + "/copy.json", good);
  // The journal has to go first, because a symbolic link cannot be created at a name in use.
  std::filesystem::remove(journal);
  std::filesystem::create_symlink(tmp_.str() + "/copy.json", journal);
  EXPECT_EQ(verify_journal(layout_, env_).error(), InstallationError::JournalMismatch);
  std::filesystem::remove(journal);
  std::filesystem::create_directory(journal);
  EXPECT_EQ(verify_journal(layout_, env_).error(), InstallationError::JournalMismatch);
}

TEST_F(InstallJournalTest, AJournalDifferingInAnyFieldIsNeverRepaired) {
  ASSERT_TRUE(write_install_journal(layout_, env_));
  const InstallationJournal good = expected_install_journal(layout_);
  // Each change touches one field and leaves the text well formed, so the refusal comes from the
  // comparison. The session id differs in letter case only, and the final root by one trailing
  // '/'.
  const std::vector<void (*)(InstallationJournal&)> changes = {
      [](InstallationJournal& j) { j.schemaVersion = 0; },
      [](InstallationJournal& j) { j.sessionId = "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b"; },
      [](InstallationJournal& j) { j.finalRoot += "/"; },
      [](InstallationJournal& j) { j.planSha256 = testing::flipped(j.planSha256); },
  };
  for (const auto change : changes) {
    InstallationJournal journal = good;
    change(journal);
    const std::string text = serialize_install_journal(journal);
    write_file(install_journal_path(layout_), text);
    EXPECT_EQ(verify_journal(layout_, env_).error(), InstallationError::JournalMismatch);
    EXPECT_EQ(write_install_journal(layout_, env_).error(), InstallationError::JournalMismatch);
    // The altered text must survive both calls, the writing one included.
    EXPECT_EQ(journal_text(), text);
  }
}

// A directory without a journal is not adopted, even when empty: it gives JournalMismatch and
// gains no payload. A plain file at the same path gives RootInvalid, because the kind is checked
// before the journal is read.
TEST_F(InstallJournalTest, AnEmptyStagingRootIsLeftAlone) {
  std::filesystem::create_directory(layout_.stagingRoot);
  EXPECT_EQ(write_install_journal(layout_, env_).error(), InstallationError::JournalMismatch);
  EXPECT_TRUE(std::filesystem::is_empty(layout_.stagingRoot));

  std::filesystem::remove(layout_.stagingRoot);
  write_file(layout_.stagingRoot, "a file");
  EXPECT_EQ(verify_journal(layout_, env_).error(), InstallationError::RootInvalid);
  EXPECT_EQ(write_install_journal(layout_, env_).error(), InstallationError::RootInvalid);
}

TEST_F(InstallJournalTest, StagingRootNeverAppearsWithoutItsJournal) {
  // Fail each mutating step of a first write in turn: the staging root is
  // either absent or complete, and a retry always succeeds.
  testing::every_interruption({{testing::Cut::Fails, ENOSPC}}, [&](testing::InterruptedDisk& disk) {
    // Each round starts from an empty parent, so nothing left by the previous interruption can
    // satisfy this one.
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directory(tmp_.path());
    const auto result = write_install_journal(layout_, disk.env);
    // A round in which no step was cut must succeed outright.
    if (!disk.cut()) {
      ASSERT_TRUE(result);
    }
    // An error may still come with a staging root in place, as when flushing the parent fails
    // after the rename. What counts is that its journal verifies.
    if (std::filesystem::exists(layout_.stagingRoot)) {
      EXPECT_TRUE(verify_journal(layout_, env_));
    } else {
      EXPECT_EQ(result.error(), InstallationError::FilesystemUnavailable);
      // A failed assembly leaves nothing beside the destination.
      EXPECT_TRUE(parent_entries().empty());
    }
    // The retry runs on env_ rather than the interrupted disk, and has to cope with either
    // outcome: a complete staging root or none.
    ASSERT_TRUE(write_install_journal(layout_, env_));
    EXPECT_TRUE(verify_journal(layout_, env_));
  });
}

TEST_F(InstallJournalTest, CreatesMissingParentsOfTheStagingRoot) {
  // Neither "a" nor "a/b" exists yet, so the write has to make both before it can assemble
  // anything beside the destination.
  const InstallationLayout deep = plan(tmp_.str() + "/a/b/Title");
  ASSERT_TRUE(write_install_journal(deep, env_));
  EXPECT_TRUE(verify_journal(deep, env_));
}

}  // namespace
}  // namespace kestrune::installation
