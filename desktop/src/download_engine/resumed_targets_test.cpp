/*
 * Sets up what an earlier run could have left on disk, runs drop_untrusted_targets over it and
 * looks at what remains. The first test passes a table of leftovers through one call on the real
 * file system; the second uses injected faults to show when files are opened and how a failure is
 * reported. Both derive the ids of objects and targets from the same names, which is how the two
 * sides find each other.
 */
#include "download_engine/resumed_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/sha256.h"
#include "download_engine/engine_files.h"
#include "support/fault_injecting_file_system.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"
#include "support/update_fixture.h"

namespace kestrune::download_engine {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed and complete when this returns.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The object id of a test object called `name`.
ObjectId id_for(const std::string& name) { return testing::object_id(testing::uuid_from(name)); }

download_api::ResolvedObject object_of(const std::string& name, const std::string& content) {
  download_api::ResolvedObject object;
  object.storageObjectId = id_for(name);
  object.sha256 = Sha256::digest(content);
  object.sizeBytes = content.size();
  return object;
}

TEST(DropUntrustedTargets, KeepsOnlyTargetsThatStillHoldTheirObject) {
  testing::TempDir dir;
  const std::string content = "the object's bytes";
  const std::string altered = "THE object's bytes";  // same size
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> leave;  // what an earlier run left
    bool target_kept;
    bool part_kept;
  };
  // The content is 18 bytes. The altered copy has 18 too, so only its digest gives it away; the
  // other wrong files already differ in size. Of the part files, 3 bytes may stay and 20 may not.
  // In those two rows no target is ever written, so target_kept is false from the start.
  const std::vector<Case> cases{
      {"intact", [&](const fs::path& t) { write(t, content); }, true, false},
      {"altered, same size", [&](const fs::path& t) { write(t, altered); }, false, false},
      {"emptied", [&](const fs::path& t) { write(t, ""); }, false, false},
      {"longer", [&](const fs::path& t) { write(t, content + "!"); }, false, false},
      {"a folder", [&](const fs::path& t) { fs::create_directories(t / "inside"); }, false, false},
      {"a link to the right bytes",
       [&](const fs::path& t) {
         // The linked file holds the right bytes, so the row fails if the check follows the link.
         write(dir / "elsewhere", content);
         fs::create_symlink(dir / "elsewhere", t);
       },
       false, false},
      {"a part file of a few bytes", [&](const fs::path& t) { write(part_file_of(t.string()), "the"); }, false,
       true},
      {"a part file longer than the object",
       [&](const fs::path& t) { write(part_file_of(t.string()), content + "!!"); }, false, false},
  };
  download_api::ResolvedDownload resolution;
  DownloadTargets targets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "object-" + std::to_string(i);
    resolution.objects.push_back(object_of(id, content));
    targets[id_for(id)] = (dir / id).string();
    cases[i].leave(dir / id);
  }
  // This target has an id that no object of the resolution carries, so it must survive unread and
  // unjudged.
  targets[id_for("not in the resolution")] = (dir / "stranger").string();
  write(dir / "stranger", "left alone");

  ASSERT_TRUE(drop_untrusted_targets(platform::posix_file_system(), resolution, targets));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path target = dir / ("object-" + std::to_string(i));
    // symlink_status looks at the link itself; a plain exists would follow it to the file
    // elsewhere.
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), cases[i].target_kept);
    if (cases[i].target_kept) {
      EXPECT_EQ(read(target), content);
    }
    EXPECT_EQ(fs::exists(part_file_of(target.string())), cases[i].part_kept);
  }
  EXPECT_EQ(read(dir / "elsewhere"), content);  // a link is removed, never followed
  EXPECT_EQ(read(dir / "stranger"), "left alone");
}

TEST(DropUntrustedTargets, AFreshRunOpensNoFileAndAFailureIsReported) {
  testing::TempDir dir;
  download_api::ResolvedDownload resolution;
  DownloadTargets targets;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "object-" + std::to_string(i);
    resolution.objects.push_back(object_of(id, "bytes " + id));
    targets[id_for(id)] = (dir / id).string();
  }
  testing::FaultInjectingFileSystem disk;
  // With this rule any opening for reading fails, so the success on the next line shows that
  // absent targets cause none.
  disk.fail_on(testing::FsOp::OpenReadable, "", EIO);
  EXPECT_TRUE(drop_untrusted_targets(disk, resolution, targets));

  // A carried-over target is read, and a read that fails is the run's failure.
  write(dir / "object-1", "bytes object-1");
  // Only object-1 exists now, and its bytes are right, so the error can come only from the failed
  // open.
  EXPECT_EQ(drop_untrusted_targets(disk, resolution, targets).error(), TransferError::LocalIoFailed);
  // A target that could not be read has not been judged, so it must not be deleted.
  EXPECT_TRUE(fs::exists(dir / "object-1"));
  disk.clear_rules();
  // Once the fault is gone the same file passes, which shows that the failed call left it
  // unchanged.
  EXPECT_TRUE(drop_untrusted_targets(disk, resolution, targets));
  EXPECT_TRUE(fs::exists(dir / "object-1"));
}

}  // namespace
}  // namespace kestrune::download_engine
