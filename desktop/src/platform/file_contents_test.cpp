/*
 * Checks which files are read whole and which are refused, using real files, links, a FIFO and a
 * device. The first test covers the kind of file, the limit and links; the second calls
 * read_to_end directly to vary the expected size.
 */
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
    // Five bytes against a limit of 4: the size from info() already refuses the file before any
    // read.
    EXPECT_EQ(read_regular_file(files, (tmp / "doc").string(), 4, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, (tmp / "fifo").string(), 5, follow), std::nullopt) << follow;
    // The device never reaches an end, so it has to be refused by its kind.
    EXPECT_EQ(read_regular_file(files, "/dev/zero", 5, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, tmp.str(), 5, follow), std::nullopt) << follow;
    EXPECT_EQ(read_regular_file(files, (tmp / "missing").string(), 5, follow), std::nullopt) << follow;
  }
  EXPECT_EQ(read_regular_file(files, (tmp / "link").string(), 5, /*follow_links=*/true), "12345");
  EXPECT_EQ(read_regular_file(files, (tmp / "link").string(), 5, /*follow_links=*/false), std::nullopt);
}

// The expected size only reserves room: a file that is not that size (it
// grew or shrank since it was looked at) is still read whole, and the limit
// still holds.
TEST(ReadToEnd, TheExpectedSizeIsOnlyAHint) {
  testing::TempDir tmp;
  FileSystem& files = posix_file_system();
  // Longer than the 64 KiB read buffer, so the text is put together from several reads.
  const std::string text(200'000, 'x');
  std::ofstream((tmp / "doc").string(), std::ios::binary) << text;
  for (const std::uint64_t expected :
       {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{200'000}, std::uint64_t{1'000'000}}) {
    auto file = files.open_readable((tmp / "doc").string(), false);
    ASSERT_TRUE(file);
    EXPECT_EQ(read_to_end(**file, UINT64_MAX, expected), text) << expected;
    // Opened again because the first handle now stands at the end, where a read would give an
    // empty text and succeed.
    auto limited = files.open_readable((tmp / "doc").string(), false);
    ASSERT_TRUE(limited);
    // One byte too few. With full reads, three give 196,608 bytes and leave room for 3,391, but
    // the fourth brings 3,392 and fails.
    EXPECT_FALSE(read_to_end(**limited, 199'999, expected)) << expected;
  }
}

}  // namespace
}  // namespace kestrune::platform
