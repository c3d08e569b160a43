/*
 * Runs the preflight on real folders in a temporary directory, while the volume's name, free space
 * and cloning are scripted, so that each test can set the space to the byte. The fixture prepares
 * a parent without a destination and a layout of three entries; a test then changes the disk or
 * the volume's answer and scans again. Sizes, the margin and the limits are also checked by
 * calling their functions directly. The limits test needs no fixture, because that check works on
 * the layout alone.
 */
#include "installation/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_record.h"
#include "installation/install_journal.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/scripted_volumes.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"
#include "support/unprivileged_file_system.h"

namespace kestrune::installation {
namespace {

using testing::write_file;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// The execute bit stays, so the folder can still be entered and looked at; only changing it is
// refused.
constexpr auto kReadOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec;
constexpr ObjectId kShared = "11111111-2222-4333-8444-555555555555";
constexpr ObjectId kOther = "22222222-2222-4222-8222-222222222222";

// Two of the three paths share a 1,000-byte object and the third has 500 bytes of its own, which
// gives 2,500 bytes counted by path and 1,500 counted by object. The destination "Title" is named
// but not created, so a test that needs it makes it. The members' order matters: volumes_ is
// declared before the env_ that is given it, and so is destroyed after it.
class PreflightTest : public ::testing::Test {
 protected:
  PreflightTest() {
    env_.use_volumes(volumes_);
    answer(testing::volume_named("NTFS", 100 * kGiB));
    std::filesystem::create_directory(parent());
    layout_ = *build_installation_layout(
        InstallationRoot(parent() + "/Title"), "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b",
        std::vector{FileRecord{"a.bin", kShared, testing::digest(std::string(64, 'a')), 1000},
                    FileRecord{"copy/a.bin", kShared, testing::digest(std::string(64, 'a')), 1000},
                    FileRecord{"b.bin", kOther, testing::digest(std::string(64, 'b')), 500}});
  }
  std::string parent() const { return tmp_.str() + "/games"; }
  // Each call looks at the disk and the scripted volumes afresh, so a test may change either
  // between two scans.
  std::expected<PreflightReport, InstallationError> scan() { return preflight_installation_scan(layout_, env_); }
  void answer(platform::VolumeInfo volume) { volumes_.answer(std::move(volume)); }

  testing::TempDir tmp_;
  InstallationLayout layout_;
  testing::ScriptedVolumes volumes_;
  testing::TestEnv env_;
};

TEST_F(PreflightTest, FreshInstallationOfAnExistingNonEmptyFolder) {
  // The user's file lies in the destination, not in the payload, so it must not turn up in
  // reusableBytes.
  write_file(parent() + "/Title/saves/slot1", "user data");
  const auto report = scan();
  ASSERT_TRUE(report);
  // One hundredth of 2,500 is 25, so the margin is raised to its lower bound.
  EXPECT_EQ(*report, (PreflightReport{PreflightMode::Fresh, 2500, 0, 2500, 256 * kMiB, 100 * kGiB, "NTFS"}));
  // The destination exists: its own volume is the one measured.
  EXPECT_EQ(volumes_.probed(), std::vector<std::string>{parent() + "/Title"});
  // The whole text is compared, so the order of the members and the plain numbers without units
  // are fixed here too.
  EXPECT_EQ(serialize_preflight_report(*report),
            "{\"state\":\"FRESH\",\"requiredBytes\":2500,\"reusableBytes\":0,"
            "\"remainingBytes\":2500,\"safetyMarginBytes\":268435456,"
            "\"availableBytes\":107374182400,\"filesystem\":\"NTFS\"}");
  // Nothing was created: the destination's files and the parent are as they were.
  EXPECT_FALSE(std::filesystem::exists(layout_.stagingRoot));
}

TEST_F(PreflightTest, ResumeCountsWhatThePayloadAlreadyHolds) {
  // The journal has to come first: once the staging root exists the scan verifies it, and a
  // payload without one would end in JournalMismatch.
  ASSERT_TRUE(write_install_journal(layout_, env_));
  const auto& e = layout_.entries;
  write_file(entry_part(layout_, e[0]), std::string(400, 'x'));  // 400 of 1000 arrived
  write_file(entry_part(layout_, e[2]), std::string(700, 'x'));  // longer than its 500
  answer(testing::volume_named("exfat", 100 * kGiB));            // reported in any case
  auto report = scan();
  ASSERT_TRUE(report);
  // 400 bytes of the first entry and 500 of the third, whose part file is cut to its entry's size,
  // make 900; 2,500 - 900 leaves 1,600.
  EXPECT_EQ(*report, (PreflightReport{PreflightMode::Resume, 2500, 900, 1600, 256 * kMiB, 100 * kGiB, "EXFAT"}));
  EXPECT_EQ(serialize_preflight_report(*report).substr(0, 18), "{\"state\":\"RESUME\",");

  // A finished target and its stale part file count once, through the target.
  write_file(entry_target(layout_, e[0]), std::string(1000, 'y'));
  report = scan();
  ASSERT_TRUE(report);
  // The target's 1,000 bytes replace the 400 of its part file, and the third entry still adds 500.
  EXPECT_EQ(report->reusableBytes, 1500u);
}

TEST_F(PreflightTest, MarginAndSpaceBoundaries) {
  // One hundredth of 50 GiB lies between the bounds and is used as it is, while 200 GiB would give
  // 2 GiB and is cut to 1 GiB. The pair 26,843,545,699 and 26,843,545,700 is where the
  // rounded-down quotient first passes the lower bound.
  const struct {
    std::uint64_t required;
    std::uint64_t margin;
  } margins[] = {
      {10 * kGiB, 268'435'456},      {50 * kGiB, 536'870'912},      {200 * kGiB, 1'073'741'824},
      {26'843'545'699, 268'435'456}, {26'843'545'700, 268'435'457}, {0, 268'435'456},
  };
  for (const auto& m : margins) EXPECT_EQ(safety_margin_bytes(m.required), m.margin);

  // Nothing is in the payload, so the need is the smallest margin plus the full requirement:
  // exactly that much passes and one byte less is refused.
  answer(testing::volume_named("NTFS", 256 * kMiB + 2500));
  EXPECT_TRUE(scan());
  answer(testing::volume_named("NTFS", 256 * kMiB + 2499));
  EXPECT_EQ(scan().error(), InstallationError::DiskSpaceInsufficient);
  // On a cloning volume the shared object counts once, which moves the same boundary down from
  // 2,500 to 1,500.
  answer(testing::cloning(testing::volume_named("NTFS", 256 * kMiB + 1500)));
  EXPECT_TRUE(scan());
  answer(testing::cloning(testing::volume_named("NTFS", 256 * kMiB + 1499)));
  EXPECT_EQ(scan().error(), InstallationError::DiskSpaceInsufficient);
}

TEST_F(PreflightTest, MeasuresTheVolumeTheFilesAreWrittenTo) {
  // An existing destination may be a mount point or a linked folder on
  // another volume than its parent: the files land on its own volume.
  const std::string title = parent() + "/Title";
  std::filesystem::create_directory(title);
  // The parent's volume has ample room and the destination's is one byte short, so a scan that
  // measured the parent would wrongly succeed.
  volumes_.answer_for(parent(), testing::volume_named("NTFS", 100 * kGiB));
  volumes_.answer_for(title, testing::volume_named("EXFAT", 256 * kMiB + 2499));
  EXPECT_EQ(scan().error(), InstallationError::DiskSpaceInsufficient);
  EXPECT_EQ(volumes_.probed(), std::vector<std::string>{title});

  volumes_.answer_for(title, testing::volume_named("EXFAT", 256 * kMiB + 2500));
  const auto report = scan();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->filesystem, "EXFAT");
  EXPECT_EQ(report->requiredBytes, 2500u);  // the shared object copied, not linked
  EXPECT_EQ(report->availableBytes, 256 * kMiB + 2500);

  // A destination still to be made is made in its parent, on that volume.
  std::filesystem::remove(title);
  ASSERT_TRUE(scan());
  // The list of probes grows with every scan, so only its last entry belongs to this one.
  EXPECT_EQ(volumes_.probed().back(), parent());
}

TEST_F(PreflightTest, RequiredBytesCountEveryPathUnlessTheVolumeClones) {
  // Every path is a file of its own: the shared object's second path is a
  // copy, which takes room of its own wherever the volume cannot clone.
  EXPECT_EQ(required_bytes(layout_, testing::volume_named("NTFS")), 2500u);
  EXPECT_EQ(required_bytes(layout_, testing::volume_named("EXFAT")), 2500u);
  EXPECT_EQ(required_bytes(layout_, testing::cloning(testing::volume_named("NTFS"))), 1500u);
  // Overflow is tried on a copy, with a cloning volume because only there are the entries added
  // up; elsewhere the layout's stored total is returned. Entries 0 and 2 name different objects,
  // so UINT64_MAX + 1 is attempted, while entry 1 is passed over as a repeat.
  InstallationLayout huge = layout_;
  huge.entries[0].sizeBytes = UINT64_MAX;
  huge.entries[2].sizeBytes = 1;
  EXPECT_EQ(required_bytes(huge, testing::cloning(testing::volume_named("NTFS"))).error(),
            InstallationError::SizeOverflow);
}

TEST_F(PreflightTest, EachRefusalWithItsCode) {
  const std::string title = parent() + "/Title";
  // Each case disturbs one thing in an otherwise acceptable setting, so the error can be traced to
  // that cause. The actions run later, inside the loop, and see the folders as they are then.
  const struct {
    std::string_view why;
    std::function<void()> arrange;
    InstallationError error;
  } cases[] = {
      {"parent missing", [&] { std::filesystem::remove_all(parent()); }, InstallationError::FilesystemUnavailable},
      {"parent a file",
       [&] {
         std::filesystem::remove_all(parent());
         write_file(parent(), "x");
       },
       InstallationError::RootInvalid},
      {"parent a link to a directory",
       [&] {
         // What lies behind the link is a proper folder, so only a check of the link itself can
         // refuse it.
         std::filesystem::remove_all(parent());
         std::filesystem::create_directory(tmp_.str() + "/real");
         std::filesystem::create_directory_symlink(tmp_.str() + "/real", parent());
       },
       InstallationError::RootInvalid},
      {"destination a file", [&] { write_file(title, "x"); }, InstallationError::RootInvalid},
      // An ordinary account could not make the staging root, or move the
      // payload into the destination.
      {"parent read-only", [&] { std::filesystem::permissions(parent(), kReadOnly); },
       InstallationError::FilesystemUnavailable},
      {"destination read-only",
       [&] {
         std::filesystem::create_directory(title);
         std::filesystem::permissions(title, kReadOnly);
       },
       InstallationError::FilesystemUnavailable},
      {"staging root without journal", [&] { std::filesystem::create_directory(layout_.stagingRoot); },
       InstallationError::JournalMismatch},
      {"staging root a file", [&] { write_file(layout_.stagingRoot, "x"); }, InstallationError::RootInvalid},
      {"payload target a directory",
       [&] {
         // Without a valid journal the scan would stop before it looked into the payload.
         ASSERT_TRUE(write_install_journal(layout_, env_));
         std::filesystem::create_directories(entry_target(layout_, layout_.entries[2]));
       },
       InstallationError::RootInvalid},
      {"payload target a link",
       [&] {
         ASSERT_TRUE(write_install_journal(layout_, env_));
         // The file behind the link has exactly the 500 bytes of its entry, so its size gives no
         // reason for the refusal.
         write_file(tmp_.str() + "/big", std::string(500, 'x'));
         std::filesystem::create_symlink(tmp_.str() + "/big", entry_target(layout_, layout_.entries[2]));
       },
       InstallationError::RootInvalid},
      {"probe fails", [&] { volumes_.answer(std::unexpected(platform::VolumeProbeFailure{"probe failed"})); },
       InstallationError::FilesystemUnavailable},
      {"FAT32", [&] { answer(testing::volume_named("vfat", 100 * kGiB)); },
       InstallationError::FilesystemUnsupported},
      {"ReFS", [&] { answer(testing::volume_named("ReFS", 100 * kGiB)); },
       InstallationError::FilesystemUnsupported},
      {"no name", [&] { answer(testing::volume_named("", 100 * kGiB)); }, InstallationError::FilesystemUnsupported},
      {"no room", [&] { answer(testing::volume_named("NTFS", 0)); }, InstallationError::DiskSpaceInsufficient},
  };
  // Judged as an ordinary account's calls, although the tests run as root.
  testing::UnprivilegedFileSystem account;
  env_.use_files(account);
  for (const auto& c : cases) {
    // An earlier case may have left one of these folders read-only. Rights are restored before the
    // tree is removed, and the error for a folder that does not exist is dropped.
    for (const auto& folder : {parent(), title}) {
      std::error_code ignored;
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    }
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(parent());
    // Takes back the volume answer of the case before, and must precede arrange, which may set its
    // own.
    answer(testing::volume_named("NTFS", 100 * kGiB));
    c.arrange();
    const auto report = scan();
    // Stops here if the scan succeeded, because error() may only be read when there is no value.
    ASSERT_FALSE(report) << c.why;
    EXPECT_EQ(report.error(), c.error) << c.why;
  }
}

TEST(PreflightLimits, NamesAndPathsWithinTheFileSystemsLimits) {
  // A parent of exactly `bytes` bytes, in names of 100.
  const auto parent_of = [](std::size_t bytes) {
    std::string path;
    while (path.size() + 101 < bytes) path += "/" + std::string(100, 'd');
    // The last name takes up what is left, for the sizes used here at most 100 bytes. For 3,971
    // the loop adds 39 names with their slashes, 3,939 bytes, and this adds a slash and 31 more.
    return path + "/" + std::string(bytes - path.size() - 1, 'e');
  };
  // 1,024 bytes, the longest path a release may hold.
  const std::string longest_file = std::string(204, 'a') + "/" + std::string(204, 'a') + "/" +
                                   std::string(204, 'a') + "/" + std::string(204, 'a') + "/" +
                                   std::string(204, 'a');
  // The payload of a destination "<parent>/t" lies 63 bytes below the
  // parent; below it the longest path written is a temporary file in the
  // metadata directory (60 bytes), or a file's part file (its path + 5).
  const struct {
    std::string_view why;
    std::string destination;
    std::string file;
    bool fits;
  } cases[] = {
      {"a name of 255 bytes", "/games/" + std::string(255, 'n'), "a.bin", true},
      {"a name of 256 bytes", "/games/" + std::string(256, 'n'), "a.bin", false},
      {"a folder's name of 256 bytes", "/" + std::string(256, 'n') + "/t", "a.bin", false},
      {"the longest path at the limit", parent_of(3971) + "/t", "a.bin", true},
      {"the longest path one byte over", parent_of(3972) + "/t", "a.bin", false},
      {"a long file's part file at the limit", parent_of(3002) + "/t", longest_file, true},
      {"a long file's part file one byte over", parent_of(3003) + "/t", longest_file, false},
  };
  for (const auto& c : cases) {
    const auto layout = build_installation_layout(
        InstallationRoot(c.destination), "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b",
        std::vector{FileRecord{c.file, kShared, testing::digest(std::string(64, 'a')), 1}});
    // The layout must be built even for a destination that does not fit, so that the refusal comes
    // from the check under test.
    ASSERT_TRUE(layout) << c.why;
    // At the limit, 3,971 + 63 for the payload, 1 for the slash and 60 for the temporary file make
    // 4,095 bytes, and one more is refused. With the long file it is 3,002 + 63 + 1 + 1,029, again
    // 4,095.
    const auto fits = check_destination_limits(*layout);
    EXPECT_EQ(fits.has_value(), c.fits) << c.why;
    if (!fits) {
      EXPECT_EQ(fits.error(), InstallationError::RootInvalid) << c.why;
    }
  }
}

}  // namespace
}  // namespace kestrune::installation
