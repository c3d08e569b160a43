/*
 * Exercises the sorting of an installed manifest and a target file list into new, modified,
 * deleted and unchanged paths, and the choice of objects to download. Small helpers turn short
 * strings into file records with real digests and sizes, and turn results back into paths and
 * short object names. One test follows a mixed release through every list, a second runs a table
 * of small accepted pairs, and a third runs a table of refused pairs with the error each must
 * give. The lists are compared as ordered vectors, so a change of order fails just as a missing
 * entry does.
 */
#include "update/update_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sha256.h"
#include "support/update_fixture.h"

namespace kestrune::update {
namespace {

// A file whose digest and size are those of `content`, with the object id
// given by a short name ("o7" stands for a whole id).
FileRecord file(std::string path, std::string_view content, std::string_view object) {
  // The size is taken from the same string as the digest, so two records have equal content
  // exactly when their `content` arguments match; a case that needs a mismatch builds its
  // FileRecord by hand.
  return FileRecord{std::move(path), testing::object_from(object), Sha256::digest(content), content.size()};
}

// The schema defaults to 1, the one version the diff accepts, so a case that passes nothing gets
// past that check.
installation::InstalledManifest installed(const std::vector<FileRecord>& files, std::uint8_t schema = 1) {
  installation::InstalledManifest m;
  m.schemaVersion = schema;
  for (const auto& f : files) m.files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  return m;
}

std::vector<std::string> paths(const std::vector<FileRecord>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// The short names of the objects' ids.
std::vector<std::string> object_ids(const std::vector<ObjectRef>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) {
    // The id is searched for rather than decoded: each name from o0 to o99 is turned into an id
    // and compared. An id outside that range adds nothing to the result, so table cases must keep
    // their names within it.
    for (int n = 0; n < 100; ++n) {
      const std::string name = "o" + std::to_string(n);
      if (testing::object_from(name) == o.storageObjectId) out.push_back(name);
    }
  }
  return out;
}

using Paths = std::vector<std::string>;

// The index is not checked; callers pass positions from the list they built themselves.
FileRecord current_entry(const installation::InstalledManifest& m, std::size_t i) { return m.files[i]; }

TEST(UpdateDiff, SortsEveryPathAndListsOnlyContentInstalledNowhere) {
  const auto current = installed({
      file("bin/game.exe", "game v1", "o1"),
      file("Data/Level.pak", "level", "o2"),
      file("data/old.bin", "old", "o3"),
      file("data/shared.pak", "shared", "o4"),
      file("readme.txt", "", "o5"),
      file("maps/m.bin", "map v1", "o6"),
  });
  const std::vector<FileRecord> target = {
      file("bin/game.exe", "game v2", "o7"),          // modified
      file("data/level.pak", "level", "o8"),          // case and object id changed: unchanged
      file("data/shared.pak", "shared", "o4"),        // unchanged
      file("data/moved/shared.pak", "shared", "o4"),  // new, content installed
      file("readme.txt", "", "o5"),                   // unchanged, empty
      file("empty/new.txt", "", "o9"),                // new, empty content installed
      file("maps/m.bin", "map v2", "o10"),            // modified
      file("maps/copy.bin", "map v2", "o10"),         // new, shares the modified file's object
      file("new/n.bin", "new", "o11"),                // new, downloaded
  };
  const auto diff = compute_update_diff(current, target);
  // Stops here on failure, since the lines below dereference `diff`. The streamed error is
  // evaluated only when the assertion fails, so it is not read from a successful result.
  ASSERT_TRUE(diff) << error_code(diff.error());
  EXPECT_EQ(paths(diff->newEntries),
            (Paths{"data/moved/shared.pak", "empty/new.txt", "maps/copy.bin", "new/n.bin"}));
  // The size must hold before the two entries are indexed.
  ASSERT_EQ(diff->modifiedEntries.size(), 2u);
  EXPECT_EQ(diff->modifiedEntries[0], (ModifiedFile{current_entry(current, 0), target[0]}));
  // The pair joins positions that differ: maps/m.bin is entry 5 of the current list and entry 6 of
  // the target.
  EXPECT_EQ(diff->modifiedEntries[1], (ModifiedFile{current_entry(current, 5), target[6]}));
  // Five of the six current entries are matched, Data/Level.pak among them despite its letter
  // case, which leaves one deletion.
  EXPECT_EQ(paths(diff->deletedEntries), (Paths{"data/old.bin"}));
  EXPECT_EQ(paths(diff->unchangedEntries), (Paths{"data/level.pak", "data/shared.pak", "readme.txt"}));
  EXPECT_EQ(diff->unchangedEntries[0], target[1]);  // the target's copy: its case, its object id
  // Objects come in order of first need. o10 is needed by maps/m.bin and again by maps/copy.bin
  // but is listed once, and o4 is absent because its content is already installed. The last
  // numbers are byte counts: "game v2" is 7, "map v2" is 6, "new" is 3.
  EXPECT_EQ(diff->neededObjects, (std::vector<ObjectRef>{{testing::object_from("o7"), target[0].sha256, 7},
                                                         {testing::object_from("o10"), target[6].sha256, 6},
                                                         {testing::object_from("o11"), target[8].sha256, 3}}));
}

// In the case with one object id and two contents, "bee" is already installed through b.bin, so p
// is skipped before its id is recorded; only q claims o5 and nothing conflicts. The sigma cases
// fix how keys fold: a capital sigma ending a folder name matches the final form, while the medial
// form makes one new and one deleted path. The previous manifest's name passes when unchanged,
// because that check looks at new, modified and deleted entries.
TEST(UpdateDiff, EdgeShapesOfTwoManifests) {
  const auto a = file("Data/Level.pak", "level", "o1");
  const auto b = file("b.bin", "bee", "o2");
  const struct {
    std::string name;
    std::vector<FileRecord> current;
    std::vector<FileRecord> target;
    // Four lists of one type in a row: swapped initializers still compile, so keep this order in
    // each case.
    Paths added, modified, deleted, unchanged;
    std::vector<std::string> objects;
  } cases[] = {
      {"identical lists", {a, b}, {a, b}, {}, {}, {}, {"Data/Level.pak", "b.bin"}, {}},
      {"case-only rename", {a}, {file("data/level.pak", "level", "o1")}, {}, {}, {}, {"data/level.pak"}, {}},
      {"case change with new content",
       {a},
       {file("data/level.pak", "level 2", "o3")},
       {},
       {"data/level.pak"},
       {},
       {},
       {"o3"}},
      {"content moved to another path",
       {a},
       {file("x/moved.pak", "level", "o1")},
       {"x/moved.pak"},
       {},
       {"Data/Level.pak"},
       {},
       {}},
      {"object id changes, content stays",
       {a},
       {file("Data/Level.pak", "level", "o9")},
       {},
       {},
       {},
       {"Data/Level.pak"},
       {}},
      {"empty target", {a, b}, {}, {}, {}, {"Data/Level.pak", "b.bin"}, {}, {}},
      {"two paths, one new object",
       {},
       {file("p", "same", "o5"), file("q", "same", "o5")},
       {"p", "q"},
       {},
       {},
       {},
       {"o5"}},
      {"one object id, two contents, one installed",
       {b},
       {file("p", "bee", "o5"), file("q", "other", "o5")},
       {"p", "q"},
       {},
       {"b.bin"},
       {},
       {"o5"}},
      {"greek folder, final sigma",
       {file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/f", "f", "o1")},
       {file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/f", "f", "o1")},
       {},
       {},
       {},
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82/f"},
       {}},
      {"greek folder, medial sigma",
       {file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/f", "f", "o1")},
       {file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83/f", "f", "o1")},
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83/f"},
       {},
       {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3/f"},
       {},
       {}},
      {"previous-manifest name below the top",
       {},
       {file("a/installed-manifest.previous.json", "m", "o1")},
       {"a/installed-manifest.previous.json"},
       {},
       {},
       {},
       {"o1"}},
      {"previous-manifest name unchanged at the top",
       {file("installed-manifest.previous.json", "m", "o1")},
       {file("installed-manifest.previous.json", "m", "o1")},
       {},
       {},
       {},
       {"installed-manifest.previous.json"},
       {}},
  };
  for (const auto& c : cases) {
    const auto diff = compute_update_diff(installed(c.current), c.target);
    // A failure here ends the whole test, so later cases do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_TRUE(diff) << c.name << ": " << error_code(diff.error());
    EXPECT_EQ(paths(diff->newEntries), c.added) << c.name;
    Paths modified;
    // The target's spelling is collected, so a case change with new content expects
    // data/level.pak, not Data/Level.pak.
    for (const auto& m : diff->modifiedEntries) modified.push_back(m.target.path);
    EXPECT_EQ(modified, c.modified) << c.name;
    EXPECT_EQ(paths(diff->deletedEntries), c.deleted) << c.name;
    EXPECT_EQ(paths(diff->unchangedEntries), c.unchanged) << c.name;
    EXPECT_EQ(object_ids(diff->neededObjects), c.objects) << c.name;
  }
}

// The file and folder clash is judged on the target alone: x is refused beside x/y even though x
// itself is unchanged. Letter case does not hide it, as d/X/y has the folder key d/x, which is
// also the key of D/x. Equal digests with sizes 3 and 4 count as two contents for one object.
TEST(UpdateDiff, RefusesManifestsItCannotApply) {
  const auto a = file("a.bin", "a", "o1");
  const UpdateError invalid = UpdateError::Kind::ManifestInvalid;
  const UpdateError collision = UpdateError::Kind::ManifestPathCollision;
  const struct {
    std::string name;
    std::vector<FileRecord> current;
    std::vector<FileRecord> target;
    UpdateError error;
    // Last and defaulted, so that just the two schema cases need to give it; their file lists are
    // identical, which leaves the version as the sole reason to refuse.
    std::uint8_t schema = 1;
  } cases[] = {
      {"schema version 2", {a}, {a}, invalid, 2},
      {"schema version 0", {a}, {a}, invalid, 0},
      {"current paths collide", {file("Maps/A.bin", "1", "o1"), file("maps/a.bin", "2", "o2")}, {a}, collision},
      {"target paths collide", {a}, {file("Maps/A.bin", "1", "o1"), file("maps/a.bin", "2", "o2")}, collision},
      {"one object id, two contents to fetch", {}, {file("p", "one", "o5"), file("q", "two", "o5")}, invalid},
      {"same digest, other size",
       {},
       {file("p", "one", "o5"), FileRecord{"q", testing::object_from("o5"), Sha256::digest("one"), 4}},
       invalid},
      {"file and folder", {}, {file("x", "1", "o1"), file("x/y", "2", "o2")}, invalid},
      {"folder then file, other case", {}, {file("d/X/y", "2", "o2"), file("D/x", "1", "o1")}, invalid},
      {"file and folder, final sigma",
       {},
       {file("\xCE\x9F\xCE\xA3/y", "2", "o2"), file("\xCE\xBF\xCF\x82", "1", "o1")},
       invalid},
      {"file and folder, both installed",
       {file("x", "1", "o1"), file("z/y", "2", "o2")},
       {file("x", "1", "o1"), file("x/y", "2", "o2")},
       invalid},
      {"new previous-manifest name", {}, {file("installed-manifest.previous.json", "m", "o1")}, invalid},
      {"new previous-manifest name, other case",
       {},
       {file("Installed-Manifest.Previous.JSON", "m", "o1")},
       invalid},
      {"modified previous-manifest name",
       {file("installed-manifest.previous.json", "m", "o1")},
       {file("installed-manifest.previous.json", "n", "o2")},
       invalid},
      {"deleted previous-manifest name", {file("installed-manifest.previous.json", "m", "o1")}, {}, invalid},
  };
  for (const auto& c : cases) {
    const auto diff = compute_update_diff(installed(c.current, c.schema), c.target);
    // The error may be read only from a failed result, so this check must come first.
    ASSERT_FALSE(diff) << c.name;
    EXPECT_EQ(diff.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::update
