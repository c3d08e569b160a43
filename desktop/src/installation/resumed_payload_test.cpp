/*
 * Leaves the second path of a shared object in a different state for each case, runs the check
 * once and looks at whether that path survived. The first path is written with the right bytes
 * beforehand and must still exist afterwards, even where its content was changed through a link.
 */
#include "installation/resumed_payload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_record.h"
#include "common/sha256.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(DropUntrustedDuplicates, KeepsOnlyFurtherPathsThatHoldTheirObject) {
  testing::TempDir tmp;
  const std::string bytes = "the shared object";
  constexpr ObjectId id = "11111111-2222-4333-8444-555555555555";
  const struct {
    std::string_view why;
    std::function<void(const std::string& primary, const std::string& further)> leave;
    bool kept;
  } cases[] = {
      {"a link made by an earlier run",
       [](const std::string& p, const std::string& d) { fs::create_hard_link(p, d); }, true},
      {"a copy", [&](const std::string&, const std::string& d) { write_file(d, bytes); }, true},
      {"changed in place through its link, primary too",
       [&](const std::string& p, const std::string& d) {
         // Both names lead to one file, so the write changes the primary as well. The new text has
         // the same 17 bytes in length, which leaves only the digest to tell them apart.
         fs::create_hard_link(p, d);
         write_file(d, "THE shared object");
       },
       false},
      {"emptied", [](const std::string&, const std::string& d) { write_file(d, ""); }, false},
      {"a symbolic link to the right bytes",
       [](const std::string& p, const std::string& d) { fs::create_symlink(p, d); }, false},
      {"a folder", [](const std::string&, const std::string& d) { fs::create_directories(d + "/x"); }, false},
      {"not made yet", [](const std::string&, const std::string&) {}, false},
  };
  // Every case starts from an emptied directory, so no link or folder carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(tmp.path());
    const auto layout = build_installation_layout(
        InstallationRoot(tmp.str() + "/Title"), "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b",
        std::vector{FileRecord{"a.bin", id, Sha256::digest(bytes), bytes.size()},
                    FileRecord{"copy/a.bin", id, Sha256::digest(bytes), bytes.size()}});
    ASSERT_TRUE(layout);
    const std::string primary = entry_target(*layout, layout->entries[0]);
    const std::string further = entry_target(*layout, layout->entries[1]);
    write_file(primary, bytes);
    // The folder "copy" must exist before a case can put a file or link in it.
    fs::create_directories(fs::path(further).parent_path());
    c.leave(primary, further);
    testing::TestEnv env;
    ASSERT_TRUE(drop_untrusted_duplicates(*layout, env));
    // symlink_status looks at the link itself, so a link left behind would count as present. For
    // the path never made, false simply means that the call succeeded and created nothing.
    EXPECT_EQ(fs::exists(fs::symlink_status(further)), c.kept);
    // The object's own target is the download engine's to judge.
    EXPECT_TRUE(fs::exists(primary));
  }
}

}  // namespace
}  // namespace kestrune::installation
