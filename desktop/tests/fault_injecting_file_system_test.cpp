// The fault-injecting file system shows the mounts and flags a test asks
// for, and lets a test act as another process at a chosen call, without
// changing what it counts or what reaches the disk; the crash harness over
// it cuts each run where it says.
#include "support/fault_injecting_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/interruptions.h"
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

// A table of cuts of the undo runs each k with every j its run reaches,
// and one more that it does not; the first cut fails its call, the second
// fails its own or lets it through and kills the process (a read after it
// fails too). A table split into parts runs each pair in one part.
TEST(EveryInterruption, RunsEveryPairOfCutsInExactlyOnePart) {
  TempDir tmp;
  // Four mutating calls made whatever the ones before answered, then a
  // read: what each answered, by k and j.
  const auto table = [&](Cut cut, Rounds rounds) {
    std::vector<std::string> rows;
    every_interruption(
        {cut},
        [&](InterruptedDisk& disk) {
          std::string answers;
          for (int call = 0; call < 4; ++call) answers += disk.files.sync_directory(tmp.str()) ? '+' : '-';
          answers += disk.files.lstat(tmp.str()) ? " read" : " dead";
          rows.push_back(std::to_string(disk.k()) + "," + std::to_string(disk.j()) + " " + answers);
        },
        rounds);
    return rows;
  };
  const std::vector<std::string> fails_then_fails = {
      "1,1 --++ read", "1,2 -+-+ read", "1,3 -++- read", "1,4 -+++ read", "2,1 +--+ read", "2,2 +-+- read",
      "2,3 +-++ read", "3,1 ++-- read", "3,2 ++-+ read", "4,1 +++- read", "5,1 ++++ read"};
  const std::vector<std::string> fails_then_dies = {
      "1,1 -+-- dead", "1,2 -++- dead", "1,3 -+++ dead", "1,4 -+++ read", "2,1 +-+- dead", "2,2 +-++ dead",
      "2,3 +-++ read", "3,1 ++-+ dead", "3,2 ++-+ read", "4,1 +++- read", "5,1 ++++ read"};
  // The rows that cut anything, in order: each part ends on an uncut run
  // of its own.
  const auto cut_rows = [](std::vector<std::string> rows) {
    std::erase_if(rows, [](const std::string& row) { return row.ends_with(" ++++ read"); });
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const auto& [cut, expected] :
       {std::pair{kFailsThenFails, fails_then_fails}, std::pair{kFailsThenDies, fails_then_dies}}) {
    SCOPED_TRACE(cut_name(cut));
    EXPECT_EQ(table(cut, {}), expected);
    std::vector<std::string> parts;
    for (const TablePart& part : table_parts({cut}, 2)) {
      const auto rows = table(part.cut, part.rounds);
      parts.insert(parts.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(cut_rows(parts), cut_rows(expected));
  }
}

}  // namespace
}  // namespace kestrune::testing
