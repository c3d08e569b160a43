#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix_access.h"
#include "support/call_filter.h"
#include "support/fault_injecting_file_system.h"
#include "support/private_mounts.h"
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
  for (auto mode : {WriteMode::Append, WriteMode::Truncate, WriteMode::CreateNew, WriteMode::CreatePrivate}) {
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
  IoResult<void> set_mode(std::uint32_t) override { return {}; }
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

// Runs `body` in a child process; what it returns is its report, empty
// when all was right.
std::string in_a_child(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string report = body();
    std::string_view rest = report;
    while (!rest.empty()) {
      const ssize_t n = ::write(pipe_ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += " (the child did not end well)";
  }
  return report;
}

// Runs `body` in a child process that has become another account (nobody,
// without root's groups), reporting as in_a_child. The tests run as root,
// who may do anything: only another account meets the system's refusals.
std::string as_another_account(const std::function<std::string()>& body) {
  return in_a_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return "could not become another account";
    }
    return body();
  });
}

// Runs `body` in a child process whose system calls `calls` a filter
// answers (support/call_filter.h), reporting as in_a_child.
std::string behind_a_filter(std::string_view calls, const std::function<std::string()>& body) {
  return in_a_child([&]() -> std::string {
    if (auto filtered = testing::filter_calls(calls); !filtered) return filtered.error();
    return body();
  });
}

// "" when `result` is what was expected (0: allowed), else what it was.
std::string verdict(std::string_view what, const IoResult<void>& result, int expected) {
  const int got = result ? 0 : result.error().code;
  if (got == expected) return "";
  std::ostringstream out;
  out << what << ": expected " << (expected == 0 ? "allowed" : std::strerror(expected)) << ", got "
      << (got == 0 ? "allowed" : result.error().what) << "\n";
  return out.str();
}

void make_owned(const std::filesystem::path& path, uid_t owner, mode_t mode, bool folder) {
  if (folder) {
    std::filesystem::create_directory(path);
  } else {
    write_file(path.string(), "x");
  }
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The mount id /proc tells for an open descriptor of `path`.
std::uint64_t proc_mount_id(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::uint64_t id = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("mnt_id:")) id = std::stoull(line.substr(7));
  }
  ::close(fd);
  return id;
}

TEST(PosixFileSystem, MetadataTellsTheModeTheOwnerTheMountAndTheLastChange) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string a = (tmp / "a").string();
  const std::string b = (tmp / "b").string();
  const std::string folder = (tmp / "folder").string();
  write_file(a, "a");
  write_file(b, "b");
  std::filesystem::create_directory(folder);

  // Every permission bit, the special ones included, and nothing of the type.
  for (const mode_t mode : {02754, 0444, 04700}) {
    ASSERT_EQ(::chmod(a.c_str(), mode), 0);
    auto info = fs.lstat(a);
    ASSERT_TRUE(info) << info.error().what;
    EXPECT_EQ(info->mode, static_cast<std::uint32_t>(mode)) << std::oct << mode;
    EXPECT_EQ(info->read_only, (mode & S_IWUSR) == 0) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  EXPECT_EQ(fs.stat(folder)->mode, 01777u);

  EXPECT_EQ(fs.lstat(a)->owner, static_cast<std::uint32_t>(::geteuid()));
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(b.c_str(), 12345, 12345), 0);
    EXPECT_EQ(fs.lstat(b)->owner, 12345u);
  }
  // Nothing here was flagged (chattr).
  EXPECT_FALSE(fs.lstat(a)->immutable);
  EXPECT_FALSE(fs.lstat(a)->append_only);

  // Both files lie on the one mount of the temporary folder, the one /proc
  // tells for an open descriptor, and an open file says the same.
  const std::uint64_t mount = fs.lstat(a)->mount;
  if (mount != 0) {
    EXPECT_EQ(fs.lstat(b)->mount, mount);
    EXPECT_EQ(fs.stat(folder)->mount, mount);
    EXPECT_EQ(proc_mount_id(a), mount);
    auto opened = fs.open_readable(a, false);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->info()->mount, mount);
  }

  // The last change is the inode's (ctime), not the content's: a content
  // time set far in the past leaves it at now. A rename changes it again,
  // and leaves the content's alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const auto before = fs.lstat(a);
  EXPECT_EQ(before->modified_ns, 1'000'000'000'000'000'005);
  EXPECT_GT(before->changed_ns, before->modified_ns);
  const std::string moved = (tmp / "moved").string();
  ASSERT_TRUE(fs.rename(a, moved));
  const auto after = fs.lstat(moved);
  struct stat st {};
  ASSERT_EQ(::lstat(moved.c_str(), &st), 0);
  EXPECT_EQ(after->changed_ns, st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec);
  EXPECT_GE(after->changed_ns, before->changed_ns);
  EXPECT_EQ(after->modified_ns, before->modified_ns);
}

std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Below its base, a change of mode reaches only the entry found without
// following a link; the way to the base is followed as named.
TEST(PosixFileSystem, SetsEveryPermissionBitBelowItsBaseButNeverThroughALink) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string base = (tmp / "base").string();
  const std::string file = base + "/file";
  const std::string folder = base + "/folder";
  const std::string inner = folder + "/inner";
  const std::string outside = (tmp / "outside").string();  // what the links lead to
  const std::string linked_base = (tmp / "linked-base").string();
  std::filesystem::create_directories(inner);
  std::filesystem::create_directories(outside + "/inner");
  write_file(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  for (const std::string& folder_outside : {outside, outside + "/inner"}) {
    ASSERT_EQ(::chmod(folder_outside.c_str(), 0750), 0);
  }
  ASSERT_EQ(::symlink(file.c_str(), (base + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/way").c_str()), 0);
  ASSERT_EQ(::symlink(base.c_str(), linked_base.c_str()), 0);

  const struct {
    std::string name;
    std::string base, path;
    std::uint32_t asked;
    int refused;              // the errno, or 0
    std::string watched;      // whose bits to look at afterwards
    std::uint32_t shown = 0;  // its bits when the call went through (else as they were)
  } rows[] = {
      {"a file", base, file, 04751, 0, file, 04751},
      {"the type's bits are not the mode's", base, file, 0100640, 0, file, 0640},
      {"a folder", base, folder, 01770, 0, folder, 01770},
      {"a folder deeper down", base, inner, 0700, 0, inner, 0700},
      {"a base that is a link", linked_base, linked_base + "/folder/inner", 0755, 0, inner, 0755},
      {"a link on the way to the base", linked_base + "/folder", linked_base + "/folder/inner", 0711, 0, inner,
       0711},
      {"a link to a file at the path", base, base + "/file-link", 0600, ELOOP, file},
      {"a link to a folder at the path", base, base + "/way", 0700, ELOOP, outside},
      {"a link on the way below the base", base, base + "/way/inner", 0700, ELOOP, outside + "/inner"},
      {"a file on the way", base, file + "/x", 0700, ENOTDIR, file},
      {"a missing entry", base, base + "/missing", 0600, ENOENT, file},
      {"a path beside the base", folder, file, 0600, EINVAL, file},
      {"the base itself", folder, folder, 0700, EINVAL, folder},
      {"a path that goes up out of the base", folder, folder + "/../file", 0600, EINVAL, file},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t before = mode_of(row.watched);
    const auto set = fs.set_mode(row.base, row.path, row.asked);
    EXPECT_EQ(set ? 0 : set.error().code, row.refused) << (set ? "" : set.error().what);
    EXPECT_EQ(mode_of(row.watched), row.refused == 0 ? row.shown : before);
  }
}

// Made private whatever the umask, before a byte is written, and given its
// final bits through its descriptor: the file that was opened, whatever its
// path names by then.
TEST(PosixFileSystem, APrivateNewFileIsItsOwnersAloneUntilItsModeIsSetThroughItsDescriptor) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string shared = (tmp / "shared").string();
  const std::string copy = (tmp / "copy").string();
  const mode_t umask_before = ::umask(0);
  auto opened = fs.open_writable(shared, WriteMode::CreateNew);
  auto file = fs.open_writable(copy, WriteMode::CreatePrivate);
  ::umask(umask_before);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(shared), 0644u);  // the umask takes nothing away
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_TRUE(fs.open_writable(copy, WriteMode::CreatePrivate).error().already_exists());

  ASSERT_TRUE((*file)->append("the user's private bytes"));
  const std::string moved = (tmp / "moved").string();
  ASSERT_EQ(::rename(copy.c_str(), moved.c_str()), 0);
  write_file(copy, "another file at its path");
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  ASSERT_TRUE((*file)->set_mode(0100640));
  EXPECT_EQ(mode_of(moved), 0640u);
  EXPECT_EQ(mode_of(copy), 0600u);
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_all(fs, moved, false), "the user's private bytes");
}

TEST(PosixFileSystem, AnEntryIsRemovableAsTheSystemJudgesItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making other accounts' files needs root";
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  constexpr uid_t kThem = 12345;   // an account that is neither root nor the child
  constexpr uid_t kChild = 65534;  // the account the child becomes
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  // A shared sticky folder of theirs, like /tmp, with their file and the
  // child's; the child's own sticky folder with their file; an open folder
  // of theirs that is not sticky; root's folder the child may not change.
  make_owned(tmp / "sticky", kThem, 01777, true);
  make_owned(tmp / "sticky" / "theirs", kThem, 0644, false);
  make_owned(tmp / "sticky" / "childs", kChild, 0644, false);
  make_owned(tmp / "childs-sticky", kChild, 01777, true);
  make_owned(tmp / "childs-sticky" / "theirs", kThem, 0644, false);
  make_owned(tmp / "open", kThem, 0777, true);
  make_owned(tmp / "open" / "theirs", kThem, 0644, false);
  make_owned(tmp / "closed", 0, 0755, true);
  make_owned(tmp / "closed" / "roots", 0, 0666, false);

  const struct {
    std::string name;
    int as_child;  // the errno, 0 when allowed
  } rows[] = {
      {"sticky/theirs", EPERM}, {"sticky/childs", 0},     {"childs-sticky/theirs", 0},
      {"open/theirs", 0},       {"closed/roots", EACCES}, {"sticky/missing", ENOENT},
  };
  const std::string report = as_another_account([&] {
    std::string out;
    for (const auto& row : rows) {
      out += verdict(row.name, fs.check_entry_removable((tmp / row.name).string()), row.as_child);
    }
    return out;
  });
  EXPECT_EQ(report, "");
  // Root is kept out of none of them.
  for (const auto& row : rows) {
    if (row.as_child == ENOENT) continue;
    EXPECT_EQ(verdict(row.name, fs.check_entry_removable((tmp / row.name).string()), 0), "");
  }
}

int filtered_eperm(const char*, int) {
  errno = EPERM;
  return -1;
}

int filtered_enosys(const char*, int) {
  errno = ENOSYS;
  return -1;
}

int real_calls = 0;  // in the process that asks
int counted_real(const char* path, int mode) {
  ++real_calls;
  return system_access_calls().real(path, mode);
}

// A filter of system calls (some sandboxes) may refuse the newer access
// call; the answer is then the older call's, the same for this program.
TEST(PosixFileSystem, AFilteredAccessCallIsAskedAgainTheOlderWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refused folder needs another account to ask";
  testing::TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
  make_owned(tmp / "open", 0, 0777, true);
  make_owned(tmp / "closed", 0, 0555, true);
  make_owned(tmp / "closed" / "file", 0, 0666, false);
  const std::string open = (tmp / "open").string();
  const std::string closed = (tmp / "closed").string();

  const AccessCalls system = system_access_calls();
  const struct {
    std::string name;
    AccessCalls calls;
    int open_answer;
    int closed_answer;
  } rows[] = {
      {"unfiltered", system, 0, EACCES},
      {"newer call filtered (EPERM)", {&filtered_eperm, system.real}, 0, EACCES},
      {"newer call unknown (ENOSYS)", {&filtered_enosys, system.real}, 0, EACCES},
      {"both calls filtered", {&filtered_eperm, &filtered_eperm}, EPERM, EPERM},
  };
  const std::string report = as_another_account([&] {
    std::string out;
    for (const auto& row : rows) {
      auto disk = posix_file_system_with(row.calls);
      out += verdict(row.name + ", open folder", disk->check_folder_writable(open), row.open_answer);
      out += verdict(row.name + ", closed folder", disk->check_folder_writable(closed), row.closed_answer);
      out += verdict(row.name + ", entry of the closed folder", disk->check_entry_removable(closed + "/file"),
                     row.closed_answer);
    }
    // A refusal of the newer call other than the filter's is the answer:
    // the older call is not asked.
    auto disk = posix_file_system_with({system.effective, &counted_real});
    out += verdict("a refusal of the newer call", disk->check_folder_writable(closed), EACCES);
    if (real_calls != 0) out += "the older call was asked after a refusal of the newer one\n";
    return out;
  });
  EXPECT_EQ(report, "");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto disk = posix_file_system_with(row.calls);
    const int root_answer = row.open_answer == EPERM ? EPERM : 0;  // root is refused only by the filter
    EXPECT_EQ(verdict(row.name, disk->check_folder_writable(closed), root_answer), "");
  }
}

// Every field of `info`, to compare and to show.
std::string shown(const IoResult<FileInfo>& info) {
  if (!info) return "<" + info.error().what + ">";
  std::ostringstream out;
  out << "kind " << static_cast<int>(info->kind) << ", size " << info->size << ", read-only " << info->read_only
      << ", device " << info->device << ", inode " << info->inode << ", modified " << info->modified_ns
      << ", changed " << info->changed_ns << ", mode " << std::oct << info->mode << std::dec << ", owner "
      << info->owner << ", immutable " << info->immutable << ", append-only " << info->append_only << ", mount "
      << info->mount;
  return out.str();
}

// A filter of system calls (some sandboxes) may refuse statx, which alone
// tells the attribute flags: the older calls answer the rest as the system
// does, with the flags clear and the mount as the system tells it of an
// open descriptor, for a file, a folder and a link, by path and for an open
// file.
TEST(PosixFileSystem, AFilteredMetadataCallIsAskedAgainTheOlderWay) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  const std::string file = (tmp / "file").string();
  const std::string folder = (tmp / "folder").string();
  const std::string link = (tmp / "link").string();
  write_file(file, "seventeen bytes..");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01755), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // What each question answers in the sandbox: what statx answers outside
  // it, less the flags; the mount is learnt from the entry opened as a name
  // alone.
  using Question = std::function<IoResult<FileInfo>()>;
  const auto opened = [&fs](const std::string& path) -> IoResult<FileInfo> {
    auto handle = fs.open_readable(path, /*follow_links=*/true);
    if (!handle) return std::unexpected(handle.error());
    return (*handle)->info();
  };
  const std::vector<std::pair<std::string, Question>> questions{
      {"lstat of the file", [&] { return fs.lstat(file); }},
      {"stat of the folder", [&] { return fs.stat(folder); }},
      {"lstat of the link", [&] { return fs.lstat(link); }},
      {"stat through the link", [&] { return fs.stat(link); }},
      {"the open file's", [&] { return opened(file); }},
      {"the open folder's", [&] { return opened(folder); }},
      {"lstat of a missing entry", [&] { return fs.lstat((tmp / "missing").string()); }},
  };
  std::vector<std::string> expected;
  for (const auto& [name, question] : questions) {
    auto info = question();
    if (info) {
      EXPECT_NE(info->mount, 0u) << name;
      info->immutable = false;
      info->append_only = false;
    }
    expected.push_back(shown(info));
  }
  ASSERT_EQ(fs.lstat(file)->kind, FileKind::Regular);
  ASSERT_EQ(fs.lstat(folder)->kind, FileKind::Directory);
  ASSERT_EQ(fs.lstat(link)->kind, FileKind::Symlink);
  ASSERT_TRUE(fs.lstat((tmp / "missing").string()).error().not_found());

  for (const char* calls : {"statx:EPERM", "statx:ENOSYS"}) {
    SCOPED_TRACE(calls);
    const std::string report = behind_a_filter(calls, [&] {
      // The first question meets the refusal; the others go to the older
      // calls at once.
      std::string out;
      for (std::size_t i = 0; i < questions.size(); ++i) {
        const std::string got = shown(questions[i].second());
        if (got != expected[i]) out += questions[i].first + ": " + got + "\n  expected " + expected[i] + "\n";
      }
      return out;
    });
    EXPECT_EQ(report, "");
  }
}

// A sandbox that lets neither the clone of a file nor the kernel's copy
// through: the copy reads and writes, and every byte arrives.
TEST(PosixFileSystem, AFilteredCopyCallCopiesByReadingAndWriting) {
  testing::TempDir tmp;
  auto& fs = posix_file_system();
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  const std::string source = (tmp / "source").string();
  write_file(source, big);

  for (const char* calls : {"ioctl:EPERM,copy_file_range:EPERM", "ioctl:ENOSYS,copy_file_range:ENOSYS"}) {
    SCOPED_TRACE(calls);
    const std::string copy = (tmp / "copy").string();
    const std::string report = behind_a_filter(calls, [&]() -> std::string {
      auto from = fs.open_readable(source, false);
      auto to = fs.open_writable(copy, WriteMode::CreateNew);
      if (!from || !to) return "not opened";
      if (auto copied = (*from)->copy_to(**to); !copied) return copied.error().what;
      if (auto closed = (*to)->close(); !closed) return closed.error().what;
      return "";
    });
    EXPECT_EQ(report, "");
    std::ifstream in(copy, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
    std::filesystem::remove(copy);
  }
}

// A lower layer's path as "lowerdir=" takes it: a colon, a comma or a
// backslash in it is escaped.
std::string typed_layer(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == ':' || c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// What the question answers is what the rename then does: an overlay keeps
// a folder of a lower layer where it is (EXDEV) unless it redirects
// folders, and renames a folder that stands in its upper layer alone: one
// made there, or made again through the overlay (which hides what the
// lower layers hold at its place), or one whose parent was. An overlay
// mounted over its own lower folder hides that layer: whether it renames a
// folder the upper layer does not hide cannot be told, which refuses it.
TEST(PosixFileSystem, AFolderIsRenamableWhereTheSystemRenamesIt) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  auto& disk = posix_file_system();
  fs::create_directories(tmp / "plain/folder");
  EXPECT_TRUE(disk.check_folder_renamable((tmp / "plain/folder").string()));
  if (auto entered = testing::enter_private_mounts(); !entered) {
    GTEST_SKIP() << "this test cannot mount an overlay of its own here: " << entered.error();
  }

  struct Layers {
    fs::path top, bottom, merged;
  };
  enum class Answer { Renamable, InALowerLayer, CannotTell };
  const auto answer_of = [](const IoResult<void>& answer) {
    if (answer) return Answer::Renamable;
    return answer.error().cross_device() ? Answer::InALowerLayer : Answer::CannotTell;
  };
  const auto lower_options = [](const Layers& l) { return "lowerdir=" + typed_layer(l.bottom); };
  const auto nothing = [](const fs::path&) {};
  const struct {
    std::string name;
    std::function<std::string(const Layers&)> options;  // the layers chosen, before upperdir and workdir
    std::function<void(const fs::path& game)> through;  // done through the overlay once mounted
    Answer lower;                                       // the answer for the folder of the image
    bool lower_renamed;                                 // whether the rename of it goes through
    Answer fresh;                                       // the answer for a folder made through the overlay
  } rows[] = {
      {"one lower layer, named with escapes", lower_options, nothing, Answer::InALowerLayer, false,
       Answer::Renamable},
      {"two lower layers, the folder in the lower one",
       [](const Layers& l) { return "lowerdir=" + typed_layer(l.top) + ":" + typed_layer(l.bottom); }, nothing,
       Answer::InALowerLayer, false, Answer::Renamable},
      {"a layer added on its own", [](const Layers& l) { return "lowerdir+=" + l.bottom.string(); }, nothing,
       Answer::InALowerLayer, false, Answer::Renamable},
      {"folders redirected",
       [](const Layers& l) { return "lowerdir=" + typed_layer(l.bottom) + ",redirect_dir=on"; }, nothing,
       Answer::Renamable, true, Answer::Renamable},
      {"the folder made again through the overlay", lower_options,
       [](const fs::path& game) {
         fs::remove_all(game / "data");
         fs::create_directory(game / "data");
       },
       Answer::Renamable, true, Answer::Renamable},
      {"its parent made again through the overlay", lower_options,
       [](const fs::path& game) {
         fs::remove_all(game);
         fs::create_directories(game / "data");
       },
       Answer::Renamable, true, Answer::Renamable},
      {"mounted over its own lower folder", [](const Layers& l) { return "lowerdir=" + typed_layer(l.merged); },
       nothing, Answer::CannotTell, false, Answer::CannotTell},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path here = tmp / ("row " + std::to_string(++n));
    const Layers layers{here / "top, one\\two", here / "bottom: one two", here / "merged"};
    fs::create_directories(layers.top / "elsewhere");
    fs::create_directories(layers.bottom / "game/data");
    fs::create_directories(here / "upper");
    fs::create_directories(here / "work");
    // The installation itself, where it is mounted over.
    fs::create_directories(layers.merged / "game/data");
    const std::string options = row.options(layers) + ",upperdir=" + typed_layer((here / "upper").string()) +
                                ",workdir=" + typed_layer((here / "work").string());
    auto overlay = testing::PrivateMount::overlay(layers.merged.string(), options);
    if (!overlay) GTEST_SKIP() << "this test cannot mount an overlay here: " << overlay.error();
    row.through(layers.merged / "game");

    const std::string lower = (layers.merged / "game/data").string();
    const std::string fresh = (layers.merged / "game/fresh").string();
    fs::create_directory(fresh);
    const auto answer = disk.check_folder_renamable(lower);
    EXPECT_EQ(answer_of(answer), row.lower) << (answer ? "renamable" : answer.error().what);
    const auto fresh_answer = disk.check_folder_renamable(fresh);
    EXPECT_EQ(answer_of(fresh_answer), row.fresh) << (fresh_answer ? "renamable" : fresh_answer.error().what);

    errno = 0;
    const int renamed = ::rename(lower.c_str(), (lower + "-moved").c_str());
    EXPECT_EQ(renamed == 0, row.lower_renamed) << std::strerror(errno);
    if (renamed != 0) {
      EXPECT_EQ(errno, EXDEV);
    }
    EXPECT_EQ(::rename(fresh.c_str(), (fresh + "-moved").c_str()), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace kestrune::platform
