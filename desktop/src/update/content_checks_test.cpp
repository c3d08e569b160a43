/*
 * Runs the three content checks against small trees written to temporary folders. Most tests walk
 * a table: each row gets a fresh tree, one change is made to it, and the result is compared with
 * the error the row names, or with success when it names none. The manifests and diffs are built
 * from the same file lists as the trees, so a row fails only because of its own change. Inputs
 * that are refused before file contents matter, such as a relative root or another schema version,
 * are tried after or apart from the tables.
 */
#include "update/content_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/sha256.h"
#include "support/fault_injecting_file_system.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/update_fixture.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using installation::InstallationRoot;

const UpdateError kContentInvalid = UpdateError::Kind::BaseContentInvalid;
// The contents are chosen for the rows below. "level" and its edited form "LEVEL" are both 5
// bytes, so only the digest tells them apart, and the empty file gives the FIFO row an entry with
// no bytes that could differ.
const testing::FileList kInstalled = {{"bin/game.exe", "game"}, {"Data/Level.pak", "level"}, {"readme.txt", ""}};

// One row of a table of installations: what is done to the tree, and the
// error expected (none: the check passes).
struct TreeCase {
  std::string name;
  // Runs on the finished tree, before the check under test.
  std::function<void(const fs::path& root)> change;
  std::optional<UpdateError> error;
};

TEST(VerifyInstallationContent, ATableOfInstallations) {
  const TreeCase cases[] = {
      {"as installed", [](const fs::path&) {}, std::nullopt},
      {"an extra user file", [](const fs::path& r) { testing::write_file((r / "saves/slot1").string(), "mine"); },
       std::nullopt},
      {"a link to a right file",
       [](const fs::path& r) {
         // The real file moves to the root and a link takes its old place. Verification looks the
         // path up with stat, which follows links, so this passes; find_local_object_sources uses
         // lstat and passes such a file over.
         fs::rename(r / "bin/game.exe", r / "game.real");
         fs::create_symlink(r / "game.real", r / "bin/game.exe");
       },
       std::nullopt},
      {"another spelling on disk", [](const fs::path& r) { fs::rename(r / "Data", r / "data"); }, std::nullopt},
      {"a file edited with the same size",
       [](const fs::path& r) { testing::write_file((r / "Data/Level.pak").string(), "LEVEL"); }, kContentInvalid},
      {"a file missing", [](const fs::path& r) { fs::remove(r / "Data/Level.pak"); }, kContentInvalid},
      {"a folder in place of a file",
       [](const fs::path& r) {
         fs::remove(r / "readme.txt");
         fs::create_directory(r / "readme.txt");
       },
       kContentInvalid},
      {"a FIFO in place of an empty file",
       [](const fs::path& r) {
         fs::remove(r / "readme.txt");
         ::mkfifo((r / "readme.txt").c_str(), 0600);
       },
       kContentInvalid},
      {"one folder under two spellings",
       [](const fs::path& r) {
         // Neither folder keeps the manifest's own spelling "Data", and both hold the right
         // content, so the refusal comes from the ambiguity alone. This needs a volume that tells
         // case apart: on one that ignores case, the second write would land in the renamed folder
         // and the check would pass.
         fs::rename(r / "Data", r / "data");
         testing::write_file((r / "DATA/Level.pak").string(), "level");
       },
       kContentInvalid},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    testing::QuietEnv env;
    testing::write_tree(tmp.str(), kInstalled);
    c.change(tmp.path());
    const auto verified = verify_installation_content(InstallationRoot(tmp.str()),
                                                      testing::installed_manifest(kInstalled), env);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, which is when an error
      // exists to be read.
      EXPECT_TRUE(verified) << c.name << ": " << error_code(verified.error());
    } else {
      // ASSERT leaves the test here, so error() below is never called on a result that holds a
      // value.
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), *c.error) << c.name;
    }
  }
}

TEST(VerifyInstallationContent, RefusesManifestsAndReportsTheFirstFailureInOrder) {
  testing::TempDir tmp;
  testing::QuietEnv env;
  testing::write_tree(tmp.str(), kInstalled);
  auto manifest = testing::installed_manifest(kInstalled);
  const UpdateError invalid = UpdateError::Kind::ManifestInvalid;
  EXPECT_EQ(verify_installation_content(InstallationRoot("relative"), manifest, env).error(), invalid);
  auto schema2 = manifest;
  schema2.schemaVersion = 2;
  EXPECT_EQ(verify_installation_content(InstallationRoot(tmp.str()), schema2, env).error(), invalid);
  auto colliding = manifest;
  // The copy differs from its original by letter case alone. Paths are indexed before any file is
  // looked up, so the collision is reported although the tree is intact.
  colliding.files.push_back(colliding.files[1]);
  colliding.files.back().path = "DATA/level.pak";
  EXPECT_EQ(verify_installation_content(InstallationRoot(tmp.str()), colliding, env).error(),
            UpdateError(UpdateError::Kind::ManifestPathCollision));

  // A bad path after a missing file: the missing file is reported; before
  // it, the path.
  fs::remove(tmp / "bin/game.exe");
  // The added entry borrows a real digest and size, leaving its path as the only thing wrong with
  // it. Placing stops at the first entry that fails, so with the bad path last, the missing file
  // ends the walk before that path is joined.
  auto bad_path = manifest;
  bad_path.files.push_back(manifest.files[1]);
  bad_path.files.back().path = "x/../y";
  EXPECT_EQ(verify_installation_content(InstallationRoot(tmp.str()), bad_path, env).error(), kContentInvalid);
  // Rotating the reversed range by one moves the last entry to the front and keeps the order of
  // the others, so the bad path is now met before the missing file.
  std::rotate(bad_path.files.rbegin(), bad_path.files.rbegin() + 1, bad_path.files.rend());
  EXPECT_EQ(verify_installation_content(InstallationRoot(tmp.str()), bad_path, env).error(),
            UpdateError(InstallationError::ManifestPathInvalid));
}

TEST(CheckUpdateContent, LooksOnlyAtWhatTheUpdateChanged) {
  // From v1 to v2, "a" is unchanged, "b" is modified, "c" is deleted and "n" is new, so only "n"
  // and "b" are checked.
  const testing::FileList v1 = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  const testing::FileList v2 = {{"a", "1"}, {"b", "two"}, {"n", "new"}};
  const TreeCase cases[] = {
      {"as applied", [](const fs::path&) {}, std::nullopt},
      {"an unchanged file altered later", [](const fs::path& r) { testing::write_file((r / "a").string(), "x"); },
       std::nullopt},
      {"a deleted path back again", [](const fs::path& r) { testing::write_file((r / "c").string(), "3"); },
       std::nullopt},
      {"a new file missing", [](const fs::path& r) { fs::remove(r / "n"); }, kContentInvalid},
      {"a modified file with its former content",
       [](const fs::path& r) { testing::write_file((r / "b").string(), "2"); }, kContentInvalid},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    testing::QuietEnv env;
    // The tree starts as v2, the state a finished update leaves behind.
    testing::write_tree(tmp.str(), v2);
    c.change(tmp.path());
    const auto checked = check_update_content(InstallationRoot(tmp.str()), testing::installed_manifest(v1),
                                              testing::installed_manifest(v2, "v2"), env);
    EXPECT_EQ(checked.has_value(), !c.error) << c.name;
    if (c.error && !checked) {
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    }
  }
  testing::QuietEnv env;
  auto schema2 = testing::installed_manifest(v2, "v2");
  schema2.schemaVersion = 2;
  // "/" is an absolute root, so the schema version is what gets refused here.
  EXPECT_EQ(check_update_content(InstallationRoot("/"), testing::installed_manifest(v1), schema2, env).error(),
            UpdateError(UpdateError::Kind::ManifestInvalid));
}

TEST(FindLocalObjectSources, TakesTheFirstIntactCopyOfEachContentTheTargetKeeps) {
  // Content "AAAA" is installed twice, which lets a row spoil one copy and expect the other. "c"
  // stays unchanged, so no source is asked for it.
  const testing::FileList v1 = {{"a", "AAAA"}, {"copy/a", "AAAA"}, {"b", "BB"}, {"c", "C"}};
  // "moved" and "b2" keep installed contents; "n" is downloaded.
  const testing::FileList v2 = {{"moved", "AAAA"}, {"b2", "BB"}, {"n", "new"}, {"c", "C"}};
  const auto source_files = testing::manifest_files(v1);
  const auto target = testing::manifest_files(v2);
  const auto diff = *compute_update_diff(testing::installed_manifest(v1), target);
  const ResolutionSource source{{}, {}, source_files};
  const Sha256Digest sha_a = Sha256::digest("AAAA");
  const Sha256Digest sha_b = Sha256::digest("BB");
  // Sources come back sorted by digest, so the expected order is worked out from the hashes and
  // not from the lists.
  const bool a_first = sha_a < sha_b;

  using Change = std::function<void(const fs::path& root)>;
  // Nothing is read through a link: a copy that is one, or lies behind one,
  // is passed over.
  const auto elsewhere = [](const fs::path& r) {
    // This folder is inside the root but not in the source's file list. Its copy is therefore
    // never a candidate itself, and a link to it is passed over even though it leads nowhere
    // outside.
    testing::write_file((r / "elsewhere/a").string(), "AAAA");
    return r / "elsewhere";
  };
  const struct {
    std::string name;
    Change change;
    std::string from_a;  // where content A is taken from; empty: refused
    UpdateError refusal = kContentInvalid;
  } cases[] = {
      {"as installed", [](const fs::path&) {}, "a"},
      {"the first copy altered", [](const fs::path& r) { testing::write_file((r / "a").string(), "aaaa"); },
       "copy/a"},
      {"the first copy gone", [](const fs::path& r) { fs::remove(r / "a"); }, "copy/a"},
      {"every copy altered",
       [](const fs::path& r) {
         // The altered copy keeps its 4 bytes and fails on the digest; the other is gone. "BB" is
         // still intact, yet one content without a source fails the whole call.
         testing::write_file((r / "a").string(), "aaaa");
         fs::remove(r / "copy/a");
       },
       ""},
      {"the first copy a link to the content",
       [&](const fs::path& r) {
         // The link is noted for this content, but the note is consulted only after every
         // candidate has failed, and "copy/a" matches first.
         fs::remove(r / "a");
         fs::create_symlink(elsewhere(r) / "a", r / "a");
       },
       "copy/a"},
      {"the only intact copy behind a linked folder",
       [&](const fs::path& r) {
         // The altered "a" is a regular file, so it is hashed and rejected. The right bytes can be
         // reached only through the linked folder, which turns the error from invalid content into
         // a rejected link.
         testing::write_file((r / "a").string(), "aaaa");
         fs::remove_all(r / "copy");
         fs::create_directory_symlink(elsewhere(r), r / "copy");
       },
       "", InstallationError::ReparsePoint},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    testing::QuietEnv env;
    testing::write_tree(tmp.str(), v1);
    c.change(tmp.path());
    const auto sources = find_local_object_sources(InstallationRoot(tmp.str()), source, diff, env);
    if (c.from_a.empty()) {
      ASSERT_FALSE(sources) << c.name;
      EXPECT_EQ(sources.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(sources) << c.name;
    const LocalSource expected_a{sha_a, 4, tmp.str() + "/" + c.from_a};
    const LocalSource expected_b{sha_b, 2, tmp.str() + "/b"};
    const std::vector<LocalSource> expected = a_first ? std::vector{expected_a, expected_b}
                                                      : std::vector{expected_b, expected_a};
    EXPECT_EQ(*sources, expected) << c.name;
  }

  // Nothing kept from the installation: nothing read.
  testing::FaultInjectingFileSystem unreadable;
  // Each operation asked of this file system fails with EIO. The target below needs just "new",
  // which is downloaded, so no content is wanted and every source file is skipped before its
  // lookup.
  unreadable.add_rule([](testing::FsOp, std::string_view) { return EIO; });
  testing::TestEnv env(unreadable);
  const auto only_new = *compute_update_diff(testing::installed_manifest(v1),
                                             testing::manifest_files({{"n", "new"}}));
  EXPECT_EQ(find_local_object_sources(InstallationRoot("/nowhere"), source, only_new, env),
            std::vector<LocalSource>{});
  // The root is checked before the wanted contents are gathered, so a relative one is refused even
  // when there is nothing to find.
  EXPECT_EQ(find_local_object_sources(InstallationRoot("relative"), source, only_new, env).error(),
            UpdateError(UpdateError::Kind::ManifestInvalid));
}

}  // namespace
}  // namespace kestrune::update
