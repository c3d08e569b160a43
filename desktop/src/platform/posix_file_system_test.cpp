#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "support/fault_injecting_file_system.h"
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

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Collects what is written, so a copy cannot take a kernel shortcut.
class StringWriter final : public WritableFile {
 public:
  IoResult<void> append(std::string_view data) override {
    bytes += data;
    return {};
  }
  IoResult<void> sync() override { return {}; }
  IoResult<void> close() override { return {}; }
  std::string bytes;
};

TEST(PosixFileSystem, OpenFilesAreLinkedAndCopiedAsOpenedWhateverTheirPathNamesNow) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string checked = (tmp / "checked").string();
  write_file(checked, "checked content");
  auto file = fs.open_readable(checked, true);
  ASSERT_TRUE(file);
  char first[4];
  ASSERT_TRUE((*file)->read(first, sizeof first));  // a copy starts from the first byte all the same

  // The checked file moves away and another takes its path. (An inode
  // with no name left cannot get a new one: that link fails.)
  ASSERT_EQ(::rename(checked.c_str(), (tmp / "moved").c_str()), 0);
  write_file(checked, "other");

  ASSERT_TRUE((*file)->link_to((tmp / "linked").string()));
  EXPECT_EQ(read_all(fs, (tmp / "linked").string(), false), "checked content");
  EXPECT_TRUE((*file)->link_to((tmp / "linked").string()).error().already_exists());

  auto target = fs.open_writable((tmp / "copied").string(), WriteMode::CreateNew);
  ASSERT_TRUE(target);
  ASSERT_TRUE((*file)->copy_to(**target));
  ASSERT_TRUE((*target)->close());
  EXPECT_EQ(read_all(fs, (tmp / "copied").string(), false), "checked content");

  StringWriter writer;
  ASSERT_TRUE((*file)->copy_to(writer));
  EXPECT_EQ(writer.bytes, "checked content");

  // Through the fault-injecting double: one counted operation each, on the
  // new name.
  testing::FaultInjectingFileSystem faulty;
  auto through = faulty.open_readable((tmp / "moved").string(), true);
  auto through_target = faulty.open_writable((tmp / "copied2").string(), WriteMode::CreateNew);
  ASSERT_TRUE(through && through_target);
  ASSERT_TRUE((*through)->copy_to(**through_target));
  ASSERT_TRUE((*through)->link_to((tmp / "linked2").string()));
  EXPECT_EQ(faulty.journal(),
            (std::vector<std::string>{"open_writable " + (tmp / "copied2").string(),
                                      "copy " + (tmp / "copied2").string(), "link " + (tmp / "linked2").string()}));
  EXPECT_EQ(read_all(fs, (tmp / "copied2").string(), false), "checked content");

  // A larger file, across the copy's internal blocks.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  write_file((tmp / "big").string(), big);
  auto big_file = fs.open_readable((tmp / "big").string(), false);
  StringWriter big_writer;
  ASSERT_TRUE((*big_file)->copy_to(big_writer));
  EXPECT_EQ(big_writer.bytes, big);
}

TEST(PosixFileSystem, AFifoOpensAtOnceAndShowsWhatItIs) {
  testing::TempDir tmp;
  const std::string fifo = (tmp / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto file = posix_file_system().open_readable(fifo, true);  // no writer: would wait for ever
  ASSERT_TRUE(file);
  auto info = (*file)->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, FileKind::Other);
}

TEST(PosixFileSystem, ALockExcludesEveryOtherHolderUntilItGoes) {
  testing::TempDir tmp;
  FileSystem& fs = posix_file_system();
  const std::string file = (tmp / "held.lock").string();
  const std::string dir = (tmp / "folder").string();
  std::filesystem::create_directory(dir);

  for (const auto& [path, target] : {std::pair{file, LockTarget::File}, std::pair{dir, LockTarget::Directory}}) {
    SCOPED_TRACE(path);
    auto first = fs.lock(path, target, LockWait::DontWait);
    ASSERT_TRUE(first) << first.error().what;
    // A second holder, even in this process, is kept out while it lives.
    auto second = fs.lock(path, target, LockWait::DontWait);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().lock_held_elsewhere());
    first->reset();
    auto third = fs.lock(path, target, LockWait::Wait);
    EXPECT_TRUE(third) << third.error().what;
  }
  // The lock file was made empty and stays; the folder got nothing.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(PosixFileSystem, ALockFileMustBeARegularFileOfItsOwn) {
  testing::TempDir tmp;
  FileSystem& fs = posix_file_system();
  const std::string fifo = (tmp / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "dir");
  std::ofstream(tmp / "target") << "kept";
  std::filesystem::create_symlink(tmp / "target", tmp / "link");
  for (const std::string name : {"fifo", "dir", "link"}) {
    EXPECT_FALSE(fs.lock((tmp / name).string(), LockTarget::File, LockWait::DontWait)) << name;
  }
  EXPECT_FALSE(fs.lock((tmp / "target").string(), LockTarget::Directory, LockWait::DontWait));
  EXPECT_FALSE(fs.lock((tmp / "missing").string(), LockTarget::Directory, LockWait::DontWait));
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// Asked as the system judges this process's user: where the tests run as
// root, a child that has become another account asks, since root may
// change any folder.
TEST(PosixFileSystem, AFolderIsWritableAsTheSystemJudgesItsUser) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string open = (tmp / "open").string();
  const std::string closed = (tmp / "closed").string();
  std::filesystem::create_directory(open);
  std::filesystem::create_directory(closed);
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  std::filesystem::permissions(closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  ASSERT_TRUE(fs.check_folder_writable(open));
  EXPECT_TRUE(fs.check_folder_writable((tmp / "missing").string()).error().not_found());

  const bool privileged = ::geteuid() == 0;
  const pid_t child = privileged ? ::fork() : 0;
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1: could not become another account; 2: a wrong answer.
    if (privileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const bool right = fs.check_folder_writable(open).has_value() &&
                       !fs.check_folder_writable(closed).has_value() &&
                       fs.check_folder_writable(closed).error().permission_denied();
    if (!privileged) {
      EXPECT_TRUE(right);
      return;
    }
    ::_exit(right ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrune::platform
