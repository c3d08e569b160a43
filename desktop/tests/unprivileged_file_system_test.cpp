// The test file system that stands for an ordinary account refuses what the
// system refuses such an account, and lets through what it allows: the
// obstacle tables of the end-to-end tests rely on it.
#include "support/unprivileged_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/account_obstacles.h"
#include "support/temp_dir.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

TEST(UnprivilegedFileSystem, RefusesWhatAnOrdinaryAccountIsRefused) {
  TempDir tmp;
  UnprivilegedFileSystem account;
  const std::string root = tmp.str();
  const bool chown_works = can_give_away(tmp.path());
  const struct {
    std::string_view what;
    bool needs_chown;
    std::function<void()> arrange;
    std::function<platform::IoResult<void>()> call;
    int refused;  // the errno, or 0 when the call goes through
  } cases[] = {
      {"reading a file nobody may read", false,
       [&] {
         write_file_bytes(tmp / "secret", "x");
         set_mode(tmp / "secret", fs::perms::none);
       },
       [&]() -> platform::IoResult<void> {
         auto opened = account.open_readable(root + "/secret", false);
         if (!opened) return std::unexpected(opened.error());
         return {};
       },
       EACCES},
      {"a file in a read-only folder", false,
       [&] {
         fs::create_directory(tmp / "ro");
         set_mode(tmp / "ro", kReadOnlyFolder);
       },
       [&] { return account.create_directory(root + "/ro/new"); }, EACCES},
      {"asking of a read-only folder", false, [&] {}, [&] { return account.check_folder_writable(root + "/ro"); },
       EACCES},
      {"a read-only folder moved within its folder", false, [&] {},
       [&] { return account.rename_no_replace(root + "/ro", root + "/ro2"); }, 0},
      {"a read-only folder moved into another folder", false, [&] { fs::create_directory(tmp / "elsewhere"); },
       [&] { return account.rename_no_replace(root + "/ro2", root + "/elsewhere/ro"); }, EACCES},
      {"a file removed from another account's folder", true,
       [&] {
         write_file_bytes(tmp / "theirs" / "save", "x");
         ASSERT_TRUE(give_away(tmp / "theirs", true));
       },
       [&] { return account.remove_file(root + "/theirs/save"); }, EACCES},
      {"looking into another account's open folder", true, [&] {},
       [&]() -> platform::IoResult<void> {
         auto info = account.lstat(root + "/theirs/save");
         if (!info) return std::unexpected(info.error());
         return {};
       },
       0},
      {"looking into another account's private folder", true,
       [&] { set_mode(tmp / "theirs", fs::perms::owner_all); },
       [&]() -> platform::IoResult<void> {
         auto info = account.lstat(root + "/theirs/save");
         if (!info) return std::unexpected(info.error());
         return {};
       },
       EACCES},
      {"changing the mode of another account's file", true, [&] { set_mode(tmp / "theirs", kFolder); },
       [&] { return account.set_read_only(root + "/theirs/save", true); }, EPERM},
  };
  for (const auto& c : cases) {
    if (c.needs_chown && !chown_works) continue;
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto result = c.call();
    if (c.refused == 0) {
      EXPECT_TRUE(result) << result.error().what;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.refused);
    }
  }
  give_everything_back(tmp.path());
}

}  // namespace
}  // namespace kestrune::testing
