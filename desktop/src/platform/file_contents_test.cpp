#include "platform/file_contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsARegularFileUpToItsLimit) {
  testing::TempDir tmp;
  FileSystem& files = posix_file_system();
  std::ofstream((tmp / "doc").string(), std::ios::binary) << "12345";
  fs::create_symlink(tmp / "doc", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const bool follow : {true, false}) {
    EXPECT_EQ(read_regular_file(files, (tmp / "doc").string(), 5, follow), "12345") << follow;
    EXPECT_EQ(read_regular_file(files, (tmp / "doc").string(), 4, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, (tmp / "fifo").string(), 5, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, "/dev/zero", 5, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, tmp.str(), 5, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, (tmp / "missing").string(), 5, follow), std::nullopt) << follow;
  }
  EXPECT_EQ(read_regular_file(files, (tmp / "link").string(), 5, /*follow_links=*/true), "12345");
  EXPECT_EQ(read_regular_file(files, (tmp / "link").string(), 5, /*follow_links=*/false), std::nullopt);
}

}  // namespace
}  // namespace kestrune::platform
