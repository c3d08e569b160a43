/*
 * Runs directory creation, sorted listing and tree removal against real temporary directories.
 * Where the calls themselves matter, the test goes through a FaultInjectingFileSystem: its journal
 * shows which operations ran and in what order, which the state of the disk alone cannot tell. The
 * same wrapper makes a chosen operation fail, so that the error path runs on an otherwise healthy
 * disk.
 */
#include "platform/directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fault_injecting_file_system.h"
#include "support/temp_dir.h"

namespace kestrune::platform {
namespace {

TEST(CreateDirAll, CreatesEveryMissingParentAndFlushesOnlyWhenDurable) {
  testing::TempDir tmp;
  const std::string base = tmp.str();
  // Durable flushes the parent straight after each creation, before going a level deeper: base
  // after base/durable, then base/durable after base/durable/b. Lazy makes the same two creations
  // with no flush.
  const struct {
    Durability durability;
    std::vector<std::string> journal;
  } cases[] = {
      {Durability::Lazy, {"create_directory " + base + "/lazy", "create_directory " + base + "/lazy/b"}},
      {Durability::Durable,
       {"create_directory " + base + "/durable", "sync_directory " + base,
        "create_directory " + base + "/durable/b", "sync_directory " + base + "/durable"}},
  };
  for (const auto& c : cases) {
    testing::FaultInjectingFileSystem fs;
    const std::string top = base + (c.durability == Durability::Lazy ? "/lazy" : "/durable");
    std::vector<std::string> made;
    ASSERT_TRUE(create_dir_all(fs, top + "/b", c.durability, &made));
    EXPECT_TRUE(std::filesystem::is_directory(top + "/b"));
    EXPECT_EQ(fs.journal(), c.journal);
    EXPECT_EQ(made, (std::vector<std::string>{top, top + "/b"}));
    // Already there: nothing to do.
    made.clear();
    ASSERT_TRUE(create_dir_all(fs, top + "/b", c.durability, &made));
    // An unchanged journal length shows that the second call neither created nor flushed anything.
    EXPECT_EQ(fs.journal().size(), c.journal.size());
    EXPECT_TRUE(made.empty());
  }
}

TEST(CreateDirAll, RefusesWhatIsNotADirectory) {
  testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const auto made = create_dir_all(posix_file_system(), (tmp / "file" / "sub").string(), Durability::Lazy);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ENOTDIR);
  EXPECT_TRUE(create_dir_all(posix_file_system(), "", Durability::Durable));
}

TEST(ListDirectorySorted, SortsNamesByTheirBytes) {
  testing::TempDir tmp;
  // The last two-byte name starts with 0xC3, which sorts after "b" (0x62) only when bytes compare
  // as unsigned; as signed values it would come first.
  for (const char* name : {"b", "B", "a", "\xC3\xA4", ".x"}) std::ofstream(tmp / name) << "x";
  const auto names = list_directory_sorted(posix_file_system(), tmp.str());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".x", "B", "a", "b", "\xC3\xA4"}));
  EXPECT_FALSE(list_directory_sorted(posix_file_system(), (tmp / "missing").string()));
}

TEST(RemoveTree, RemovesLinksThemselvesAndNothingOutside) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "keep";
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "a" / "b" / "c" / "deep") << "x";
  std::ofstream(tree / "top") << "x";
  fs::create_directory_symlink(outside / "keep", tree / "a" / "to-dir");
  fs::create_symlink(outside / "keep" / "file", tree / "a" / "b" / "to-file");
  // This link has no target, so a removal that looked through links would take it for a missing
  // entry.
  fs::create_symlink(tmp / "nowhere", tree / "dangling");

  testing::FaultInjectingFileSystem faulty;
  ASSERT_TRUE(remove_tree(faulty, tree.string()));
  // symlink_status looks at the entry itself, so a link left behind counts even when its target is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  for (const auto& line : faulty.journal()) {
    // The disk would not show an attempt outside the tree that failed, but the journal would.
    EXPECT_EQ(line.find("outside"), std::string::npos) << line;
  }

  // A link in the place of the tree: the link goes, its target stays.
  fs::create_directory_symlink(outside, tmp / "link-tree");
  ASSERT_TRUE(remove_tree(posix_file_system(), (tmp / "link-tree").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link-tree")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  EXPECT_TRUE(remove_tree(posix_file_system(), (tmp / "missing").string()));

  // A failure stops the walk and is reported.
  fs::create_directories(tree / "x");
  std::ofstream(tree / "x" / "y") << "y";
  testing::FaultInjectingFileSystem failing;
  failing.fail_on(testing::FsOp::RemoveFile, "/x/y", EIO);
  const auto removed = remove_tree(failing, tree.string());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, EIO);
  // The walk goes deepest first, so the failed removal of y leaves x and the tree above it in
  // place.
  EXPECT_TRUE(fs::exists(tree / "x" / "y"));
}

}  // namespace
}  // namespace kestrune::platform
