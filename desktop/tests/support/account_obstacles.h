// What an ordinary account meets in its files, made for a test: entries
// given to another account (a real owner, set with chown, which needs the
// privilege the tests run with), modes that deny, a FIFO; and the entries of
// a tree that a step changed. Paired with the unprivileged driver
// (DriverFixture::start_unprivileged_driver), which is refused what such an
// account would be refused. Header-only: it uses GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/prepared_session.h"

namespace kestrune::testing {

// nobody:nogroup on Debian: an account that is not the one running the program.
inline constexpr uid_t kOtherAccount = 65534;
inline constexpr gid_t kOtherGroup = 65534;

// Gives `path` (and, with `tree`, everything below it) to `uid`:`gid`.
// False when this process may not.
inline bool give(const std::filesystem::path& path, uid_t uid, gid_t gid, bool tree = false) {
  namespace fs = std::filesystem;
  if (::lchown(path.c_str(), uid, gid) != 0) return false;
  if (!tree || !fs::is_directory(fs::symlink_status(path))) return true;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) return false;
  }
  return true;
}

inline bool give_away(const std::filesystem::path& path, bool tree = false) {
  return give(path, kOtherAccount, kOtherGroup, tree);
}
inline bool take_back(const std::filesystem::path& path, bool tree = false) {
  return give(path, ::geteuid(), ::getegid(), tree);
}

// Whether this process may give its files to another account.
inline bool can_give_away(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / "ownership-probe";
  write_file_bytes(probe, "");
  const bool given = give_away(probe);
  std::filesystem::remove(probe);
  return given;
}

inline void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) {
  std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace);
}

inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

inline constexpr auto kReadOnlyFolder = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                        std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
inline constexpr auto kFolder = kReadOnlyFolder | std::filesystem::perms::owner_write;
inline constexpr auto kFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                              std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// Everything below `root` given back to this process and every folder made
// writable again, so that whoever runs the tests can remove the tree.
inline void give_everything_back(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  if (!fs::exists(root)) return;
  std::error_code ec;
  (void)::lchown(root.c_str(), ::geteuid(), ::getegid());
  fs::permissions(root, kFolder, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), ::geteuid(), ::getegid());
    if (!it->is_symlink() && it->is_directory()) fs::permissions(it->path(), kFolder, ec);
  }
}

// The permission bits of every entry below `root` but the metadata folder,
// links not followed.
inline std::map<std::string, std::filesystem::perms> modes_below(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, fs::perms> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (relative == ".kestrune" || relative.starts_with(".kestrune/")) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    out[relative] = it->symlink_status().permissions();
  }
  return out;
}

// The entries of `after` that differ from `before` (tree_state: kind, size,
// inode and times), each named once.
inline std::vector<std::string> changed_entries(const std::map<std::string, EntryState>& before,
                                                const std::map<std::string, EntryState>& after) {
  std::vector<std::string> out;
  for (const auto& [path, state] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      out.push_back("gone: " + path);
    } else if (!(it->second == state)) {
      out.push_back("changed: " + path);
    }
  }
  for (const auto& [path, state] : after) {
    if (!before.contains(path)) out.push_back("new: " + path);
  }
  return out;
}

}  // namespace kestrune::testing
