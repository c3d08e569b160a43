#include "download_engine/download_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "download_engine/part_path.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

TEST(ResumeBytesOnDisk, CountsTargetsAndUsablePartFilesOfUnverifiedObjects) {
  testing::TempDir dir;
  auto path = [&](const std::string& name) { return dir.str() + "/" + name; };
  auto write = [](const std::string& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };

  ResolvedDownload resolution;
  resolution.objects = {
      {"target", "", 100, "PENDING"},    // target of 40 bytes on disk
      {"part", "", 100, "AUTHORIZED"},   // part file of 30 bytes
      {"too-long", "", 10, "PENDING"},   // part file longer than the object: not counted
      {"verified", "", 100, "VERIFIED"}, // never counted
      {"no-target", "", 100, "PENDING"}, // not among the targets
  };
  DownloadTargets targets = {{"target", path("t")}, {"part", path("p")}, {"too-long", path("l")},
                             {"verified", path("v")}};
  write(path("t"), 40);
  write(part_path(path("t")), 99);
  write(part_path(path("p")), 30);
  write(part_path(path("l")), 11);
  write(path("v"), 100);
  EXPECT_EQ(resume_bytes_on_disk(platform::posix_file_system(), resolution, targets), 70u);
}

}  // namespace
}  // namespace kestrune
