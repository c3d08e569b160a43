#include "platform/file_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/sha256.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

TEST(FileDigest, MatchesOnlyTheExactRegularFile) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string path = (tmp / "f").string();
  const std::string content(3 << 20, 'x');
  std::ofstream(path, std::ios::binary) << content;
  const std::string sha = Sha256::hex(content);
  auto digest = digest_file(fs, path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, content.size());
  EXPECT_EQ(digest->sha256, sha);
  EXPECT_TRUE(file_matches(fs, path, content.size(), sha));
  EXPECT_FALSE(file_matches(fs, path, content.size() - 1, sha));
  EXPECT_FALSE(file_matches(fs, path, content.size(), Sha256::hex("other")));
  std::filesystem::create_symlink(path, tmp / "link");
  EXPECT_FALSE(file_matches(fs, (tmp / "link").string(), content.size(), sha));
  EXPECT_FALSE(file_matches(fs, (tmp / "missing").string(), 0, Sha256::hex("")));
}

}  // namespace
}  // namespace kestrune::platform
