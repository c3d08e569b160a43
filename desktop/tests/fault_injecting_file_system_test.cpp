// The fault-injecting file system shows the mounts and flags a test asks
// for, and lets a test act as another process at a chosen call, without
// changing what it counts or what reaches the disk.
#include "support/fault_injecting_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FaultInjectingFileSystem, ShowsTheMountsAndFlagsItIsToldOf) {
  TempDir tmp;
  FaultInjectingFileSystem faulty;
  const auto at = [&](const std::string& name) { return (tmp / name).string(); };
  for (const char* name : {"plain", "mnt/inside", "frozen", "growing/entry"}) write_text(tmp / name, name);
  faulty.report_mount("/mnt", 4242);
  faulty.report_flags("/frozen", true, false);
  faulty.report_flags("/growing", false, true);
  const platform::FileInfo disk = *platform::posix_file_system().lstat(at("plain"));

  const struct {
    std::string name;
    std::uint64_t mount;
    bool immutable;
    bool append_only;
  } rows[] = {
      {"plain", disk.mount, false, false}, {"mnt", 4242, false, false},          {"mnt/inside", 4242, false, false},
      {"frozen", disk.mount, true, false}, {"growing", disk.mount, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& info : {faulty.lstat(at(row.name)), faulty.stat(at(row.name))}) {
      ASSERT_TRUE(info);
      EXPECT_EQ(info->mount, row.mount);
      EXPECT_EQ(info->immutable, row.immutable);
      EXPECT_EQ(info->append_only, row.append_only);
      EXPECT_EQ(info->device, disk.device);
    }
  }
  auto opened = faulty.open_readable(at("frozen"), false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->info()->immutable);

  // The question asked beforehand judges what is shown; the calls
  // themselves reach the disk as before.
  EXPECT_EQ(faulty.check_entry_removable(at("frozen")).error().code, EPERM);
  EXPECT_EQ(faulty.check_entry_removable(at("growing/entry")).error().code, EPERM);
  EXPECT_TRUE(faulty.check_entry_removable(at("plain")));
  EXPECT_TRUE(faulty.check_entry_removable(at("missing")).error().not_found());
  EXPECT_TRUE(faulty.remove_file(at("frozen")));
}

// A hook sees every call on both sides, refused ones included, and may
// write to the disk at the moment it chooses, as another program would:
// neither the count of mutations nor the journal sees its writes.
TEST(FaultInjectingFileSystem, AHookActsAroundEveryCallWithoutBeingCounted) {
  TempDir tmp;
  const auto at = [&](const std::string& name) { return (tmp / name).string(); };
  write_text(tmp / "save", "the user's");

  const auto run = [&](FaultInjectingFileSystem& faulty) {
    auto file = faulty.open_writable(at("new"), platform::WriteMode::CreateNew);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append("new"));
    ASSERT_TRUE((*file)->close());
    ASSERT_TRUE(faulty.rename_no_replace(at("save"), at("save.old")));
    EXPECT_EQ(faulty.remove_file(at("new")).error().code, EACCES);
    ASSERT_TRUE(faulty.rename_no_replace(at("save.old"), at("save.older")));
    ASSERT_TRUE(faulty.lstat(at("save.older")));
  };

  FaultInjectingFileSystem plain;
  plain.fail_on(FsOp::RemoveFile, "/new", EACCES);
  run(plain);
  ASSERT_TRUE(fs::remove(tmp / "new"));
  fs::rename(tmp / "save.older", tmp / "save");

  FaultInjectingFileSystem hooked;
  hooked.fail_on(FsOp::RemoveFile, "/new", EACCES);
  std::vector<std::string> seen;
  int renames = 0;
  hooked.on_call([&](FsOp op, std::string_view path, bool after) {
    seen.push_back(std::string(after ? "after " : "before ") + std::string(op_name(op)) + " " +
                   fs::path(std::string(path.substr(0, path.find(" -> ")))).filename().string());
    // The game writes its save just before the second rename moves it.
    if (op == FsOp::RenameNoReplace && !after && ++renames == 2) write_text(tmp / "save.old", "the game's");
  });
  run(hooked);

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "before open_writable new", "after open_writable new", "before append new",
                      "after append new", "before close new", "after close new", "before rename_no_replace save",
                      "after rename_no_replace save", "before remove_file new", "after remove_file new",
                      "before rename_no_replace save.old", "after rename_no_replace save.old",
                      "before lstat save.older", "after lstat save.older"}));
  EXPECT_EQ(read_text(tmp / "save.older"), "the game's");
  EXPECT_EQ(hooked.mutations(), plain.mutations());
  EXPECT_EQ(hooked.journal(), plain.journal());
}

}  // namespace
}  // namespace kestrune::testing
