/*
 * Runs the durable file functions against a real temporary directory, through a file system
 * wrapper that makes chosen operations fail with chosen error codes. The number of attempts is
 * read from the pauses that TestEnv records, one fewer than the attempts when all of them fail,
 * and the reporting from its log lines. The write and copy tests compare the target's content and
 * the directory listing after each injected failure, which shows both that the old content
 * survived and that the temporary file is gone.
 */
#include "installation/durable_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"

namespace kestrune::installation {
namespace {

using namespace std::chrono_literals;
using testing::FaultInjectingFileSystem;
using testing::FsOp;
using testing::read_file;
using testing::write_file;

class DurableFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.str() + "/" + name; }
  std::vector<std::string> names() const { return testing::list_names(tmp_.str()); }
  // The first `times` calls of `op` fail with `code`.
  void fail_first(FsOp op, int times, int code) {
    // The counter is shared because the rule outlives this call and may be copied; all copies must
    // count down together. At zero the rule returns 0, which lets the operation through.
    auto left = std::make_shared<int>(times);
    fs_.add_rule([op, left, code](FsOp o, std::string_view) {
      if (o != op || *left == 0) return 0;
      --*left;
      return code;
    });
  }

  testing::TempDir tmp_;
  FaultInjectingFileSystem fs_{platform::posix_file_system()};
  // Declared after fs_ because it is constructed from it; members are initialized in declaration
  // order.
  testing::TestEnv env_{fs_};
};

TEST_F(DurableFileTest, RenameReplacesAtTheFirstAttempt) {
  write_file(path("from"), "new");
  write_file(path("to"), "old");
  ASSERT_TRUE(rename_with_retry(path("from"), path("to"), env_));
  EXPECT_EQ(read_file(path("to")), "new");
  EXPECT_TRUE(env_.pauses().empty());
  EXPECT_TRUE(testing::log_lines(env_).empty());
}

TEST_F(DurableFileTest, RenameRetriesQuietlyWhileTheSourceIsBusy) {
  write_file(path("from"), "x");
  fail_first(FsOp::Rename, 6, EBUSY);
  ASSERT_TRUE(rename_with_retry(path("from"), path("to"), env_));
  // Six failures give six pauses, and the seventh attempt succeeds. Failures that were overcome
  // write no line.
  EXPECT_EQ(env_.pauses(), std::vector<std::chrono::milliseconds>(6, 150ms));
  EXPECT_TRUE(testing::log_lines(env_).empty());
}

TEST_F(DurableFileTest, RenameGivesUpAfterElevenAttemptsWhileBusy) {
  write_file(path("from"), "x");
  fail_first(FsOp::Rename, 11, EBUSY);
  EXPECT_EQ(rename_with_retry(path("from"), path("to"), env_).error(), InstallationError::FilesystemUnavailable);
  // All eleven attempts fail, but the last is not followed by a pause, so ten are recorded.
  EXPECT_EQ(env_.pauses(), std::vector<std::chrono::milliseconds>(10, 150ms));
  EXPECT_EQ(testing::log_lines(env_),
            std::vector<std::string>{"rename_with_retry failed: from=\"" + tmp_.str() + "/from\" to=\"" +
                                     tmp_.str() + "/to\" error=Device or resource busy (os error 16)"});
}

TEST_F(DurableFileTest, ARenameNoMomentCanCureFailsAtOnce) {
  // A missing source, another volume, a refusal: waiting changes nothing.
  const std::string from = path("missing\n\"x\"");
  // No rule is set here, so the error comes from the real file system. The line break and quotes
  // in the name check the escaping in the written line.
  EXPECT_EQ(rename_with_retry(from, path("to"), env_).error(), InstallationError::FilesystemUnavailable);
  EXPECT_TRUE(env_.pauses().empty());
  EXPECT_EQ(testing::log_lines(env_),
            std::vector<std::string>{"rename_with_retry failed: from=\"" + tmp_.str() +
                                     "/missing\\n\\\"x\\\"\" to=\"" + tmp_.str() +
                                     "/to\" error=No such file or directory (os error 2)"});

  write_file(path("from"), "x");
  for (const int code : {EXDEV, EACCES, EROFS}) {
    // Rules add up on fs_, but each is spent after one failure, so every round meets only its own
    // code. A retry would find the rule spent and succeed, so getting the code back also proves
    // there was just one attempt.
    fail_first(FsOp::Rename, 1, code);
    EXPECT_EQ(rename_with_retry_quietly(path("from"), path("to"), env_).error().code, code);
  }
  EXPECT_TRUE(env_.pauses().empty());
}

TEST_F(DurableFileTest, RemovingANonEmptyDirectoryOnlyReports) {
  write_file(path("dir/file"), "x");
  remove_dir_with_retry(path("dir"), env_);
  EXPECT_TRUE(std::filesystem::exists(path("dir/file")));
  // Ten pauses mean eleven attempts: a directory that is not empty is retried like any other
  // failure.
  EXPECT_EQ(env_.pauses().size(), 10u);
  ASSERT_EQ(testing::log_lines(env_).size(), 1u);
  EXPECT_TRUE(testing::log_lines(env_)[0].starts_with("remove_dir_with_retry failed: path=\"" + tmp_.str() +
                                                      "/dir\" error="));

  std::filesystem::remove(path("dir/file"));
  // Drops the line from the failed removal, so that the check below sees only the second call.
  env_.clear_lines();
  remove_dir_with_retry(path("dir"), env_);
  EXPECT_FALSE(std::filesystem::exists(path("dir")));
  EXPECT_TRUE(testing::log_lines(env_).empty());
}

TEST_F(DurableFileTest, AtomicWriteLeavesOldOrNewNeverPartial) {
  write_file(path("doc.json"), "old");
  ASSERT_TRUE(write_file_once(path("doc.json"), "new content", env_));
  EXPECT_EQ(read_file(path("doc.json")), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});

  // A disk that fills up mid-write, a flush that fails, a rename that keeps
  // failing: the target keeps its content and no temporary file remains.
  for (const FsOp op : {FsOp::Append, FsOp::Sync, FsOp::Rename}) {
    // A fresh file system and environment for each operation keep one round's fault out of the
    // next. The rule matches the temporary prefix, so it strikes the temporary file's own
    // operations.
    FaultInjectingFileSystem fs(platform::posix_file_system());
    fs.fail_on(op, ".kestrune-", ENOSPC);
    testing::TestEnv env(fs);
    EXPECT_EQ(write_file_once(path("doc.json"), "newer", env).error(), InstallationError::FilesystemUnavailable);
    EXPECT_EQ(read_file(path("doc.json")), "new content");
    EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});
  }

  // Into a directory that does not exist: nothing is created.
  EXPECT_EQ(write_file_once(path("absent/doc.json"), "x", env_).error(), InstallationError::FilesystemUnavailable);
  EXPECT_FALSE(std::filesystem::exists(path("absent")));
  // "/" has no parent directory, so the call is refused before a temporary name is even made.
  EXPECT_EQ(write_file_once("/", "x", env_).error(), InstallationError::RootInvalid);
}

TEST_F(DurableFileTest, TemporaryNamesAreRecognised) {
  const auto name = new_temporary_name();
  ASSERT_TRUE(name);
  EXPECT_TRUE(is_temporary_name(*name));
  // 10 characters of prefix, 36 of hyphenated UUID and 4 of suffix make 50.
  EXPECT_EQ(name->size(), std::string(".kestrune-").size() + 36 + 4);
  // In turn: an empty id, upper-case digits, a version digit of 3 instead of 4, an unrelated name,
  // and an id without hyphens.
  for (const std::string_view other : {".kestrune-.tmp", ".kestrune-3F1C2B7A-9D4E-4F10-8A2B-6C7D8E9F0A1B.tmp",
                                       ".kestrune-3f1c2b7a-9d4e-3f10-8a2b-6c7d8e9f0a1b.tmp", "kestrune-install.log",
                                       ".kestrune-3f1c2b7a9d4e4f108a2b6c7d8e9f0a1b.tmp"}) {
    EXPECT_FALSE(is_temporary_name(other)) << other;
  }
}

TEST_F(DurableFileTest, CopiesAtomically) {
  const std::string content = testing::object_bytes(3 << 20, 7);
  write_file(path("src"), content);
  write_file(path("dst"), "previous");
  // The faults hit successive stages: Copy fails in begin_copy_beside with the file still open,
  // Sync in finish_copy, and Rename once the copy is complete. The temporary file has to go in
  // each case.
  for (const FsOp op : {FsOp::Copy, FsOp::Sync, FsOp::Rename}) {
    FaultInjectingFileSystem fs(platform::posix_file_system());
    fs.fail_on(op, ".kestrune-", EIO);
    EXPECT_FALSE(copy_file_atomically(fs, path("src"), path("dst")));
    EXPECT_EQ(read_file(path("dst")), "previous");
    EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
  }
  ASSERT_TRUE(copy_file_atomically(fs_, path("src"), path("dst")));
  EXPECT_EQ(read_file(path("dst")), content);

  // The link points at a regular file that was just copied successfully, so the refusal can only
  // come from not following links.
  std::filesystem::create_symlink(path("src"), path("link"));
  EXPECT_FALSE(copy_file_atomically(fs_, path("link"), path("dst2")));
  EXPECT_FALSE(std::filesystem::exists(path("dst2")));
}

}  // namespace
}  // namespace kestrune::installation
