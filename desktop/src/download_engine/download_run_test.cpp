#include "download_engine/download_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "download_engine/engine_files.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"
#include "support/update_fixture.h"

namespace kestrune::download_engine {
namespace {

constexpr download_api::ObjectState kPending = download_api::ObjectState::Pending;
constexpr download_api::ObjectState kAuthorized = download_api::ObjectState::Authorized;
constexpr download_api::ObjectState kVerified = download_api::ObjectState::Verified;

// An object id made from a name that says what the object is for.
ObjectId named(std::string_view name) { return testing::object_id(testing::uuid_from(name)); }

TEST(ResumeBytesOnDisk, CountsVerifiedBytesTargetsAndUsablePartFiles) {
  testing::TempDir dir;
  auto path = [&](const std::string& name) { return dir.str() + "/" + name; };
  auto write = [](const std::string& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };

  download_api::ResolvedDownload resolution;
  resolution.totalBytes = 10'000;
  resolution.verifiedBytes = 100;
  resolution.objects = {
      {{named("target"), {}, 100}, kPending},      // target of 40 bytes on disk (its part is not looked at)
      {{named("part"), {}, 100}, kAuthorized},     // part file of 30 bytes
      {{named("too-long"), {}, 10}, kPending},     // part file longer than the object: 0
      {{named("long-target"), {}, 10}, kPending},  // target longer than the object: 0
      {{named("dir"), {}, 100}, kPending},         // a directory where the target belongs: 0
      {{named("link"), {}, 100}, kPending},        // a link to a readable file: 0
      {{named("nothing"), {}, 100}, kPending},     // neither target nor part: 0
      {{named("verified"), {}, 100}, kVerified},   // counted by verifiedBytes, not measured
      {{named("no-target"), {}, 100}, kPending},   // not among the targets
  };
  DownloadTargets targets = {{named("target"), path("t")},   {named("part"), path("p")},
                             {named("too-long"), path("l")}, {named("long-target"), path("lt")},
                             {named("dir"), path("d")},      {named("link"), path("k")},
                             {named("nothing"), path("n")},  {named("verified"), path("v")}};
  write(path("t"), 40);
  write(part_file_of(path("t")), 99);
  write(part_file_of(path("p")), 30);
  write(part_file_of(path("l")), 11);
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

TEST(ResumeBytesOnDisk, AVerifiedObjectWhoseTargetIsGoneCountsOnce) {
  // The store counts the first object verified, but its target is gone, so
  // the run fetches it again: its bytes count as they arrive, not twice.
  testing::TempDir dir;
  const std::string gone = dir.str() + "/gone";
  download_api::ResolvedDownload resolution;
  resolution.totalBytes = 5000;
  resolution.verifiedBytes = 3000;
  resolution.objects = {{{named("gone"), {}, 3000}, kVerified}, {{named("pending"), {}, 2000}, kPending}};
  const DownloadTargets targets = {{named("gone"), gone}, {named("pending"), dir.str() + "/pending"}};
  platform::FileSystem& fs = platform::posix_file_system();
  EXPECT_EQ(resume_bytes_on_disk(fs, resolution, targets), 0u);
  std::ofstream(part_file_of(gone)) << std::string(1000, 'x');
  EXPECT_EQ(resume_bytes_on_disk(fs, resolution, targets), 1000u);
  std::ofstream(gone) << std::string(3000, 'x');
  EXPECT_EQ(resume_bytes_on_disk(fs, resolution, targets), 3000u);
}

}  // namespace
}  // namespace kestrune::download_engine
