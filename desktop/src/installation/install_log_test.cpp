/*
 * Follows one log through its three places as the destination's folders come into being, then
 * through copies that cannot be written. Each step reads the files back and compares whole
 * contents, so a lost, repeated or reordered line shows. The diagnostic lines are collected by the
 * test environment and checked as well.
 */
#include "installation/install_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "common/file_record.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"

namespace kestrune::installation {
namespace {

using testing::read_file;
using testing::write_file;

// Uses two separate temporary directories, so the user's copy cannot be mistaken for those in the
// final root or its parent.
class InstallLogTest : public ::testing::Test {
 protected:
  InstallationLayout plan(const std::string& destination) {
    return *build_installation_layout(InstallationRoot(destination), "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b",
                                      std::vector{FileRecord{"a", "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80", {}, 0}});
  }
  std::string log_in(const std::string& dir) const { return dir + "/kestrune-install.log"; }

  testing::TempDir tmp_;
  testing::TempDir user_tmp_;
  platform::FileSystem& fs_ = platform::posix_file_system();
  testing::TestEnv env_{fs_, user_tmp_.str()};
};

TEST_F(InstallLogTest, WritesWhereverItCanAndNeverCreatesTheDestination) {
  const std::string parent = tmp_.str() + "/games";
  const std::string title = parent + "/Title";
  const InstallationLayout layout = plan(title);

  // With neither the final root nor its parent on disk, only the user's copy can be written, and
  // logging must not create the missing folders.
  install_log(layout, "parent missing", env_);
  EXPECT_EQ(read_file(log_in(user_tmp_.str())), "parent missing\n");
  EXPECT_FALSE(std::filesystem::exists(parent));

  std::filesystem::create_directory(parent);
  install_log(layout, "destination missing", env_);
  EXPECT_EQ(read_file(log_in(parent)), "destination missing\n");
  EXPECT_FALSE(std::filesystem::exists(title));

  std::filesystem::create_directory(title);
  // A newline inside the message is kept as it stands, and one more is added at the end.
  install_log(layout, "two\nlines", env_);
  EXPECT_EQ(read_file(log_in(title)), "two\nlines\n");
  EXPECT_EQ(read_file(log_in(parent)), "destination missing\ntwo\nlines\n");
  // The user's copy is the only one that could be written in all three steps, so it holds every
  // message in order.
  EXPECT_EQ(read_file(log_in(user_tmp_.str())), "parent missing\ndestination missing\ntwo\nlines\n");
  EXPECT_EQ(env_.lines(),
            (std::vector<std::string>{"[KESTRUNE_DEBUG] parent missing", "[KESTRUNE_DEBUG] destination missing",
                                      "[KESTRUNE_DEBUG] two\nlines"}));
}

TEST_F(InstallLogTest, NeverFollowsALinkAndSkipsCopiesThatFail) {
  const std::string parent = tmp_.str() + "/games";
  const std::string title = parent + "/Title";
  std::filesystem::create_directories(title);
  const InstallationLayout layout = plan(title);

  // A link planted at the log's name in the parent is not written through.
  const std::string victim = tmp_.str() + "/victim";
  write_file(victim, "precious");
  std::filesystem::create_symlink(victim, log_in(parent));

  // The copy in the final root cannot be opened (as for a read-only file).
  testing::FaultInjectingFileSystem fs(fs_);
  // The '/' after the title keeps the fault to paths below the final root. The parent's copy is
  // stopped by the link instead, which leaves the user's copy and the diagnostic line.
  fs.fail_on(testing::FsOp::OpenWritable, title + "/", EACCES);
  testing::TestEnv env(fs, user_tmp_.str());
  install_log(layout, "still logged", env);

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(log_in(title)));
  EXPECT_EQ(read_file(log_in(user_tmp_.str())), "still logged\n");
  EXPECT_EQ(testing::log_lines(env), std::vector<std::string>{"still logged"});
}

}  // namespace
}  // namespace kestrune::installation
