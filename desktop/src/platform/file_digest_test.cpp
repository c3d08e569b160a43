/*
 * Checks the digest and the match against real files, then the kinds of entry that must be
 * refused. Expected hashes come from Sha256::digest over the same content in memory, so reading in
 * chunks is compared with hashing in one go.
 */
#include "platform/file_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // Three times the 1 MiB read buffer, so the hash has to carry on across several reads.
  const std::string content(3 << 20, 'x');
  std::ofstream(path, std::ios::binary) << content;
  const Sha256Digest sha = Sha256::digest(content);
  auto digest = digest_file(fs, path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size, content.size());
  EXPECT_EQ(digest->sha256, sha);
  EXPECT_TRUE(file_matches(fs, path, content.size(), sha));
  // The hash is right here, so the size alone must make the match fail.
  EXPECT_FALSE(file_matches(fs, path, content.size() - 1, sha));
  EXPECT_FALSE(file_matches(fs, path, content.size(), Sha256::digest("other")));
  std::filesystem::create_symlink(path, tmp / "link");
  // The link leads to a file that would match; it fails because lstat reports the link itself.
  EXPECT_FALSE(file_matches(fs, (tmp / "link").string(), content.size(), sha));
  EXPECT_FALSE(file_matches(fs, (tmp / "missing").string(), 0, Sha256::digest("")));
}

TEST(FileDigest, HashesRegularFilesOnly) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  std::ofstream((tmp / "f").string(), std::ios::binary) << "abc";
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "f", tmp / "link");
  ASSERT_TRUE(digest_file(fs, (tmp / "f").string()));
  EXPECT_EQ(digest_file(fs, (tmp / "f").string())->sha256, Sha256::digest("abc"));
  // No writer ever opens this FIFO, so an open that waited for one would hang the test.
  EXPECT_FALSE(digest_file(fs, (tmp / "fifo").string()));
  EXPECT_FALSE(digest_file(fs, "/dev/zero"));  // endless: refused, not read
  EXPECT_FALSE(digest_file(fs, tmp.str()));
  EXPECT_FALSE(digest_file(fs, (tmp / "missing").string()));
  EXPECT_FALSE(digest_file(fs, (tmp / "link").string()));
}

}  // namespace
}  // namespace kestrune::platform
