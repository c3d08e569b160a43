/*
 * Runs file_matches_entry over a table of names in a temporary folder: regular files, a link, a
 * folder, a FIFO and a name that does not exist. Each row gives the size to expect and the answer,
 * where no answer means that an error is due.
 */
#include "update/file_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/sha256.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;

TEST(FileMatchesEntry, JudgesWhatThePathFinallyNamesWithoutReadingPastTheSize) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  const std::string content = "level data";
  testing::write_file((tmp / "right").string(), content);
  testing::write_file((tmp / "longer").string(), content + "x");
  // Ten bytes, as in content, so the size agrees and only the digest can tell the two apart.
  testing::write_file((tmp / "other").string(), "LEVEL DATA");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "right", tmp / "link");
  // Nothing ever opens the writing end, so a check that blocked on this entry would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const Sha256Digest sha = Sha256::digest(content);

  const struct {
    std::string name;
    std::uint64_t size;
    std::optional<bool> matches;  // none: INSTALLATION_FILESYSTEM_UNAVAILABLE
  } cases[] = {
      {"right", content.size(), true},
      {"link", content.size(), true},  // read through
      {"longer", content.size(), false},
      {"other", content.size(), false},
      {"folder", 0, false},
      {"fifo", 0, false},  // not a file: never waited on
      {"missing", content.size(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = file_matches_entry((tmp / c.name).string(), c.size == 0 ? Sha256::digest("") : sha, c.size,
                                           env);
    if (c.matches) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, *c.matches) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), UpdateError(InstallationError::FilesystemUnavailable)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::update
