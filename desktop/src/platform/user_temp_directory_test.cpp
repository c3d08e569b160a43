/*
 * Runs the choice of directory against real directories and links, with the variables taken from a
 * map instead of the process's environment.
 */
#include "platform/user_temp_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

TEST(UserTempDirectory, PrefersAPrivateRuntimeDirectory) {
  testing::TempDir runtime;  // mkdtemp makes it 0700, owned by us
  MapEnvironment env({{"XDG_RUNTIME_DIR", runtime.str()}});
  EXPECT_EQ(user_temp_directory(env), runtime.str());
}

TEST(UserTempDirectory, FallsBackToAPrivateDirectoryUnderTmpdir) {
  testing::TempDir tmp;
  const std::string expected = tmp.str() + "/kestrune-" + std::to_string(::geteuid());
  // The relative value is dropped unread, the missing one fails its lstat. The second round meets
  // the directory the first one made and must accept it.
  for (const std::string& runtime : {std::string("relative/dir"), (tmp / "missing").string()}) {
    MapEnvironment env({{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmp.str()}});
    EXPECT_EQ(user_temp_directory(env), expected);
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(UserTempDirectory, RefusesALinkOrAFileInItsPlace) {
  testing::TempDir tmp;
  testing::TempDir elsewhere;
  const std::string name = tmp.str() + "/kestrune-" + std::to_string(::geteuid());
  MapEnvironment env({{"TMPDIR", tmp.str()}});

  // The link's target would pass by itself, so the refusal comes from the link alone.
  std::filesystem::create_directory_symlink(elsewhere.path(), name);
  EXPECT_EQ(user_temp_directory(env), std::nullopt);
  std::filesystem::remove(name);

  std::ofstream(name) << "planted";
  EXPECT_EQ(user_temp_directory(env), std::nullopt);

  // A runtime directory that is a link is not used either.
  const std::string link = (tmp / "runtime-link").string();
  std::filesystem::create_directory_symlink(elsewhere.path(), link);
  MapEnvironment linked({{"XDG_RUNTIME_DIR", link}, {"TMPDIR", tmp.str()}});
  // None, because the planted file still holds the fallback's name under TMPDIR; without it the
  // fallback would be made and returned.
  EXPECT_EQ(user_temp_directory(linked), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
