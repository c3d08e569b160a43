#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

std::string read_all(FileSystem& fs, const std::string& path, bool follow) {
  auto file = fs.open_readable(path, follow);
  if (!file) return "<" + file.error().what + ">";
  std::string out;
  char buf[4];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PosixFileSystem, WritesRenamesAndLinks) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string a = (tmp / "a").string();
  const std::string b = (tmp / "b").string();
  {
    auto file = fs.open_writable(a, WriteMode::CreateNew);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append("hello "));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->close());
  }
  EXPECT_TRUE(fs.open_writable(a, WriteMode::CreateNew).error().already_exists());
  {
    auto file = fs.open_writable(a, WriteMode::Append);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append("world"));
  }
  EXPECT_EQ(read_all(fs, a, false), "hello world");
  EXPECT_EQ(fs.lstat(a)->size, 11u);

  ASSERT_TRUE(fs.link(a, b));
  EXPECT_TRUE(fs.link(a, b).error().already_exists());
  EXPECT_TRUE(fs.rename_no_replace(a, b).error().already_exists());
  ASSERT_TRUE(fs.remove_file(b));
  ASSERT_TRUE(fs.rename_no_replace(a, b));
  EXPECT_TRUE(fs.lstat(a).error().not_found());
  EXPECT_EQ(read_all(fs, b, false), "hello world");
  ASSERT_TRUE(fs.sync_directory(tmp.str()));

  ASSERT_TRUE(fs.set_read_only(b, true));
  EXPECT_TRUE(fs.lstat(b)->read_only);
  ASSERT_TRUE(fs.set_read_only(b, false));
  EXPECT_FALSE(fs.lstat(b)->read_only);
}

TEST(PosixFileSystem, NeverWritesThroughALink) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string target = (tmp / "target").string();
  const std::string link = (tmp / "link").string();
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, link);

  EXPECT_EQ(fs.lstat(link)->kind, FileKind::Symlink);
  EXPECT_EQ(fs.stat(link)->kind, FileKind::Regular);
  for (auto mode : {WriteMode::Append, WriteMode::Truncate, WriteMode::CreateNew}) {
    EXPECT_FALSE(fs.open_writable(link, mode));
  }
  EXPECT_FALSE(fs.open_readable(link, false));
  EXPECT_EQ(read_all(fs, link, true), "keep");
  EXPECT_FALSE(fs.set_read_only(link, true));
  EXPECT_EQ(read_all(fs, target, false), "keep");
  EXPECT_FALSE(fs.lstat(std::string("a\0b", 3)));
}

TEST(PosixFileSystem, DirectoriesListAndRemoveOnlyWhenEmpty) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string dir = (tmp / "d").string();
  ASSERT_TRUE(fs.create_directory(dir));
  EXPECT_TRUE(fs.create_directory(dir).error().already_exists());
  std::ofstream(dir + "/x") << "1";
  auto names = fs.list_directory(dir);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"x"});
  EXPECT_FALSE(fs.remove_directory(dir));
  ASSERT_TRUE(fs.remove_file(dir + "/x"));
  ASSERT_TRUE(fs.remove_directory(dir));
  EXPECT_TRUE(fs.list_directory(dir).error().not_found());
}

}  // namespace
}  // namespace kestrune::platform
