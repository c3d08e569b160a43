#include "download_engine/download_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/part_path.h"
#include "support/temp_dir.h"

namespace kestrune {
namespace {

TEST(ResumeBytesOnDisk, CountsVerifiedBytesTargetsAndUsablePartFiles) {
  testing::TempDir dir;
  auto path = [&](const std::string& name) { return dir.str() + "/" + name; };
  auto write = [](const std::string& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };

  ResolvedDownload resolution;
  resolution.totalBytes = 10'000;
  resolution.verifiedBytes = 100;
  resolution.objects = {
      {"target", "", 100, "PENDING"},     // target of 40 bytes on disk (its part is not looked at)
      {"part", "", 100, "AUTHORIZED"},    // part file of 30 bytes
      {"too-long", "", 10, "PENDING"},    // part file longer than the object: 0
      {"long-target", "", 10, "PENDING"}, // target longer than the object: 0
      {"dir", "", 100, "PENDING"},        // a directory where the target belongs: 0
      {"link", "", 100, "PENDING"},       // a link to a readable file: 0
      {"nothing", "", 100, "PENDING"},    // neither target nor part: 0
      {"verified", "", 100, "VERIFIED"},  // counted by verifiedBytes, not measured
      {"no-target", "", 100, "PENDING"},  // not among the targets
  };
  DownloadTargets targets = {{"target", path("t")},      {"part", path("p")},   {"too-long", path("l")},
                             {"long-target", path("lt")}, {"dir", path("d")},    {"link", path("k")},
                             {"nothing", path("n")},      {"verified", path("v")}};
  write(path("t"), 40);
  write(platform::part_path(path("t")), 99);
  write(platform::part_path(path("p")), 30);
  write(platform::part_path(path("l")), 11);
  write(path("lt"), 11);
  std::filesystem::create_directory(path("d"));
  write(path("real"), 50);
  std::filesystem::create_symlink(path("real"), path("k"));
  write(path("v"), 100);
  EXPECT_EQ(resume_bytes_on_disk(platform::posix_file_system(), resolution, targets), 100u + 40u + 30u);

  // Never more than the total: with no objects it is the verified bytes, capped.
  resolution.objects.clear();
  EXPECT_EQ(resume_bytes_on_disk(platform::posix_file_system(), resolution, targets), 100u);
  resolution.totalBytes = 60;
  EXPECT_EQ(resume_bytes_on_disk(platform::posix_file_system(), resolution, targets), 60u);
}

}  // namespace
}  // namespace kestrune
