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
  const struct {
    Durability durability;
    std::vector<std::string> journal;
  } cases[] = {
      {Durability::Lazy,
       {"create_directory " + base + "/lazy", "create_directory " + base + "/lazy/b"}},
      {Durability::Durable,
       {"create_directory " + base + "/durable", "sync_directory " + base,
        "create_directory " + base + "/durable/b", "sync_directory " + base + "/durable"}},
  };
  for (const auto& c : cases) {
    testing::FaultInjectingFileSystem fs;
    const std::string top = base + (c.durability == Durability::Lazy ? "/lazy" : "/durable");
    ASSERT_TRUE(create_dir_all(fs, top + "/b", c.durability));
    EXPECT_TRUE(std::filesystem::is_directory(top + "/b"));
    EXPECT_EQ(fs.journal(), c.journal);
    // Already there: nothing to do.
    ASSERT_TRUE(create_dir_all(fs, top + "/b", c.durability));
    EXPECT_EQ(fs.journal().size(), c.journal.size());
  }
}

TEST(CreateDirAll, RefusesWhatIsNotADirectory) {
  testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  const auto made =
      create_dir_all(posix_file_system(), (tmp / "file" / "sub").string(), Durability::Lazy);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ENOTDIR);
  EXPECT_TRUE(create_dir_all(posix_file_system(), "", Durability::Durable));
}

}  // namespace
}  // namespace kestrune::platform
