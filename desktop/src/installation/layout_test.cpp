/*
 * These tests plan installations purely from values in memory and compare what comes back with
 * hand-written paths, errors and JSON text. Most go through build_installation_layout, and the
 * refusal cases also run check_installation_layout on the same input, because the two must agree
 * on the error. Small lists cover each rule, and lists of about 12,000 files repeat the collision
 * and ordering rules at a size where the work is split up. The later tests pin the text that the
 * plan hash is taken over and the rules for an install identity. The tests share only constants
 * and the file() helper, so they can run in any order.
 */
#include "installation/layout.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/file_record.h"
#include "common/sha256.h"
#include "installation/installed_manifest.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

// A version-4 UUID: its third group begins with 4. The refusal cases below change that one digit
// to 3 to get a text that gives no session id.
constexpr SessionId kSession = "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b";
const std::string kHash(64, 'a');

// Files made without an `object` all name the same storage object. That is no fault in a release,
// so the path tests can ignore it, but a test that counts distinct objects has to pass its own id.
FileRecord file(std::string path, std::uint64_t size = 10,
                ObjectId object = "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80") {
  return FileRecord{std::move(path), object, testing::digest(kHash), size};
}

TEST(InstallationLayout, PlacesStagingBesideTheDestination) {
  const auto layout = build_installation_layout(InstallationRoot("/games/title"), kSession,
                                                std::vector{file("bin/app.exe")});
  ASSERT_TRUE(layout);
  // Written out by hand from the destination's parent, "/games", so that the expected value does
  // not come from the code under test.
  const std::string staging = "/games/.kestrune-staging-" + kSession.str();
  EXPECT_EQ(layout->root.path(), "/games/title");
  EXPECT_EQ(layout->stagingRoot, staging);
  EXPECT_EQ(payload_root(*layout), staging + "/payload");
  ASSERT_EQ(layout->entries.size(), 1u);
  EXPECT_EQ(entry_target(*layout, layout->entries[0]), staging + "/payload/bin/app.exe");
  EXPECT_EQ(entry_part(*layout, layout->entries[0]), staging + "/payload/bin/app.exe.part");
  // A path with no folder in it lands directly in the payload, and its part file still lies beside
  // it.
  const auto top = build_installation_layout(InstallationRoot("/games/title"), kSession,
                                             std::vector{file("readme")});
  ASSERT_TRUE(top);
  EXPECT_EQ(entry_target(*top, top->entries[0]), staging + "/payload/readme");
  EXPECT_EQ(entry_part(*top, top->entries[0]), staging + "/payload/readme.part");

  // A trailing separator names the same folder; the staging root stays a
  // sibling, and the destination is the root as it was made.
  const auto slashed = build_installation_layout(InstallationRoot("/games/title/"), kSession,
                                                 std::vector{file("bin/app.exe")});
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->stagingRoot, staging);
  EXPECT_EQ(slashed->root, InstallationRoot("/games/title/"));

  // The parent here is "/", which already ends in a separator: the staging root must begin with
  // one slash, not two.
  const auto at_root = build_installation_layout(InstallationRoot("/title"), kSession, std::vector{file("a")});
  ASSERT_TRUE(at_root);
  EXPECT_EQ(at_root->stagingRoot, "/.kestrune-staging-" + kSession.str());
}

TEST(InstallationLayout, RefusesUnusableRootsAndSessions) {
  // The destination with a NUL is built with its length, 13, because a plain literal would end at
  // the NUL and give "/games/ti", a usable root. The destination named like the session's staging
  // directory is refused because its staging root would be the destination itself. The last case
  // has both a bad root and a bad session, and still gives the one error.
  const struct {
    std::string destination;
    std::string session;
  } cases[] = {
      {"/", kSession.str()},
      {"games/title", kSession.str()},
      {"/games/..", kSession.str()},
      {"", kSession.str()},
      {std::string("/games/ti\0tle", 13), kSession.str()},
      {"/games/.kestrune-staging-" + kSession.str(), kSession.str()},
      {"/games/title", "3f1c2b7a-9d4e-3f10-8a2b-6c7d8e9f0a1b"},  // version 3
      {"/games/title", "not-a-uuid"},
      {"games/title", "not-a-uuid"},
  };
  for (const auto& c : cases) {
    // A session text that is no version-4 UUID gives no id: the layout has
    // none to name its staging root by.
    const SessionId session = SessionId::from_text(c.session).value_or(SessionId{});
    const auto layout = build_installation_layout(InstallationRoot(c.destination), session, std::vector{file("a")});
    // error() may only be read when there is no value, so the test stops here if a layout was
    // built after all.
    ASSERT_FALSE(layout) << c.destination;
    EXPECT_EQ(layout.error(), InstallationError::RootInvalid) << c.destination;
    const auto checked = check_installation_layout(InstallationRoot(c.destination), session,
                                                   std::vector{file("a")});
    ASSERT_FALSE(checked) << c.destination;
    EXPECT_EQ(checked.error(), InstallationError::RootInvalid) << c.destination;
  }
}

TEST(InstallationLayout, RefusesPathsThatCollide) {
  // Paths are compared by their lower-case key, not only in ASCII: C3 84 and C3 A4 are the capital
  // and small a with diaeresis. In the Greek pair a capital sigma at the end of a word becomes the
  // final sigma, CF 82, so both spellings share a key. The same holds when a '/' follows it, as in
  // the folder case. The last case has no files at all, which is an invalid manifest and not a
  // collision.
  const struct {
    std::vector<std::string> paths;
    InstallationError error;
  } cases[] = {
      {{"a/b.txt", "A/B.TXT"}, InstallationError::ManifestPathCollision},
      {{"Data/Map.bin", "data/MAP.BIN"}, InstallationError::ManifestPathCollision},
      {{"\xC3\x84rger.txt", "\xC3\xA4rger.txt"}, InstallationError::ManifestPathCollision},
      {{"x/\xCE\x9F\xCE\xA3", "x/\xCE\xBF\xCF\x82"}, InstallationError::ManifestPathCollision},
      // A file and the part file its sibling downloads into.
      {{"data/map.bin", "data/map.bin.part"}, InstallationError::ManifestPathCollision},
      {{"data/map.bin.part", "data/map.bin"}, InstallationError::ManifestPathCollision},
      {{"data/map.bin.PART", "data/MAP.bin"}, InstallationError::ManifestPathCollision},
      {{"a", "a"}, InstallationError::ManifestPathCollision},
      // A name that is a file and a folder, in either order and any case.
      {{"x", "x/y"}, InstallationError::ManifestPathCollision},
      {{"data/X/y/z", "Data/x"}, InstallationError::ManifestPathCollision},
      {{"\xCE\x9F\xCE\xA3/a", "\xCE\xBF\xCF\x82"}, InstallationError::ManifestPathCollision},
      // A folder named like a sibling's part file.
      {{"data/map.bin", "data/map.bin.part/readme"}, InstallationError::ManifestPathCollision},
      {{"data/map.bin.part/readme", "data/map.bin"}, InstallationError::ManifestPathCollision},
      {{}, InstallationError::ManifestPathInvalid},
  };
  for (const auto& c : cases) {
    std::vector<FileRecord> files;
    for (const std::string& p : c.paths) files.push_back(file(p));
    const auto layout = build_installation_layout(InstallationRoot("/games/title"), kSession, files);
    ASSERT_FALSE(layout);
    // The empty case has no first path to show, so the message must not index into it.
    EXPECT_EQ(layout.error(), c.error) << (c.paths.empty() ? "" : c.paths[0]);
    // The check alone refuses the same paths with the same error.
    const auto checked = check_installation_layout(InstallationRoot("/games/title"), kSession, files);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error) << (c.paths.empty() ? "" : c.paths[0]);
  }
  // Near misses that must pass. "map.bin2" is neither "map.bin" nor its part file. Two files may
  // share the folder "x", while "xy" and "x.y" only begin with the same letter. '.' sorts directly
  // before '/', so "x.y/z" comes between "x" and "x/y" in byte order, and a check that looks only
  // at sorted neighbours has to allow for that.
  const std::vector<std::vector<FileRecord>> sound{{file("data/map.bin"), file("data/map.bin2")},
                                                   {file("x/y"), file("x/z/w"), file("xy"), file("x.y/z")}};
  for (const auto& files : sound) {
    EXPECT_TRUE(build_installation_layout(InstallationRoot("/g/t"), kSession, files));
    EXPECT_TRUE(check_installation_layout(InstallationRoot("/g/t"), kSession, files));
  }
  // The same paths in a large release, whose keys are checked in shards on
  // several threads: the first path leads, the others come after thousands
  // of files.
  std::vector<FileRecord> filler;
  // The names lie under a folder that no case uses, so the filler adds no collision of its own,
  // and its sizes add up to only 120,000.
  for (std::size_t i = 0; i < 12'000; ++i) filler.push_back(file("filler/f" + std::to_string(i)));
  // Needs at least one path: it takes the front and then copies from the second on. The order
  // within `paths` is kept, with the filler between the first and the rest.
  const auto spread = [&](const std::vector<FileRecord>& paths) {
    std::vector<FileRecord> files{paths.front()};
    files.insert(files.end(), filler.begin(), filler.end());
    files.insert(files.end(), paths.begin() + 1, paths.end());
    return files;
  };
  for (const auto& c : cases) {
    // spread() cannot take an empty list, and with the filler added the release would no longer be
    // empty anyway.
    if (c.paths.empty()) continue;
    std::vector<FileRecord> paths;
    for (const std::string& p : c.paths) paths.push_back(file(p));
    const auto checked = check_installation_layout(InstallationRoot("/g/t"), kSession, spread(paths));
    ASSERT_FALSE(checked) << c.paths[0] << ", in a large release";
    EXPECT_EQ(checked.error(), c.error) << c.paths[0] << ", in a large release";
  }
  for (const auto& files : sound)
    EXPECT_TRUE(check_installation_layout(InstallationRoot("/g/t"), kSession, spread(files)));
}

TEST(InstallationLayout, ChecksFileByFileAndSumsSizes) {
  // The largest sum that fits: one more byte after it overflows.
  const std::uint64_t max = UINT64_MAX;
  // The third file breaks a rule before the fourth would overflow the sum.
  auto broken = build_installation_layout(InstallationRoot("/g/t"), kSession,
                                          std::vector{file("a", 1), file("b", 1), file("c?", 1), file("d", max)});
  // '?' is a forbidden character, so the third file fails while the sum is still small. Adding up
  // all sizes before looking at the paths would give SizeOverflow instead.
  EXPECT_EQ(broken.error(), InstallationError::ManifestPathInvalid);
  auto overflow = build_installation_layout(InstallationRoot("/g/t"), kSession,
                                            std::vector{file("a", max), file("b", 1)});
  // The first file alone still fits. The second would wrap the sum to 0.
  EXPECT_EQ(overflow.error(), InstallationError::SizeOverflow);
  EXPECT_EQ(check_installation_layout(InstallationRoot("/g/t"), kSession,
                                      std::vector{file("a", 1), file("b", 1), file("c?", 1), file("d", max)})
                .error(),
            InstallationError::ManifestPathInvalid);
  EXPECT_EQ(check_installation_layout(InstallationRoot("/g/t"), kSession, std::vector{file("a", max), file("b", 1)})
                .error(),
            InstallationError::SizeOverflow);

  // Given to two of the three files below; "two" keeps the helper's default object.
  constexpr ObjectId shared = "11111111-2222-4333-8444-555555555555";
  const auto layout = build_installation_layout(
      InstallationRoot("/g/t"), kSession,
      std::vector{file("one", 1000, shared), file("two", 5), file("copy/of/one", 1000, shared)});
  ASSERT_TRUE(layout);
  // 1000 + 5 + 1000: the shared object counts once for each file that is written from it, not once
  // for its download.
  EXPECT_EQ(layout->totalBytes, 2005u);
  const auto keys = distinct_entry_keys(*layout);
  // Three entries but two objects. The shared one is keyed to "one", the first entry in plan
  // order, and not to "copy/of/one".
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(shared), "/g/.kestrune-staging-" + kSession.str() + "/payload/one");
}

// A large release is checked on several threads: whatever piece each fault
// falls in, the first fault in the files' order decides.
TEST(InstallationLayout, ALargeReleaseGivesTheFirstFaultInItsOrder) {
  constexpr std::size_t kCount = 12'000;
  std::vector<FileRecord> files;
  // One byte each, so the sum reaches only 12,000 and a case overflows it by changing a single
  // size.
  for (std::size_t i = 0; i < kCount; ++i) files.push_back(file("data/f" + std::to_string(i) + ".bin", 1));
  EXPECT_TRUE(check_installation_layout(InstallationRoot("/g/t"), kSession, files));
  // Index 11,999, with `middle` at 6,000. Each case puts its faults at places far apart, so that
  // the order in which threads finish could show in the result if it were allowed to decide.
  const auto last = kCount - 1;
  const auto middle = kCount / 2;
  const struct {
    std::string name;
    // Changes a copy of the sound release in place. A collision counts at the later of its two
    // files: a path that repeats file 1 at the last index is a fault at 11,999, not at 1.
    std::function<void(std::vector<FileRecord>&)> change;
    InstallationError error;
  } cases[] = {
      {"a collision with the first file, in the last piece", [&](auto& f) { f[last].path = "DATA/F0.BIN"; },
       InstallationError::ManifestPathCollision},
      {"an invalid path after a collision",
       [&](auto& f) {
         // Differs from file 1 only in letter case. The collision stands at 6,000, ahead of the
         // bad path at 11,999.
         f[middle].path = "data/F1.bin";
         f[last].path = "bad?";
       },
       InstallationError::ManifestPathCollision},
      {"a collision after an invalid path",
       [&](auto& f) {
         // The same two faults the other way round. File 1 takes part in the collision but is not
         // itself at fault, so the invalid path at 6,000 comes first.
         f[middle].path = "bad?";
         f[last].path = "data/F1.bin";
       },
       InstallationError::ManifestPathInvalid},
      {"a collision before a sum that overflows",
       [&](auto& f) {
         f[middle].path = "data/F1.bin";
         f[last].sizeBytes = UINT64_MAX;
       },
       InstallationError::ManifestPathCollision},
      {"a sum that overflows before a collision",
       [&](auto& f) {
         // The files before this one already add up to 6,000, so the sum overflows here, before
         // the collision at the end is reached.
         f[middle].sizeBytes = UINT64_MAX;
         f[last].path = "data/F1.bin";
       },
       InstallationError::SizeOverflow},
      {"a sum that overflows before an invalid path",
       [&](auto& f) {
         // File 0 has added 1, so the sum overflows at the second file of the release.
         f[1].sizeBytes = UINT64_MAX;
         f[last].path = "bad?";
       },
       InstallationError::SizeOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's faults do not carry over into the next.
    auto changed = files;
    c.change(changed);
    const auto checked = check_installation_layout(InstallationRoot("/g/t"), kSession, changed);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(InstallationLayout, PlanHashIsTheDigestOfTheCompactPlanValue) {
  constexpr SessionId session = "6F9619FF-8B86-4011-B42D-00C04FC964FF";  // kept as given
  // A root with characters that JSON must escape (quotation marks, a backslash, a tab) and one, C3
  // AD, that stays as plain UTF-8. The backslash is part of the name and not a separator: the
  // parent is still "/games".
  const std::string destination = "/games/T\xC3\xADtulo \"1\"\\x\ty";
  const auto layout = build_installation_layout(
      InstallationRoot(destination), session,
      std::vector{file("bin/app.exe", 1000), file("data/\xC3\xB1.pak", 24)});
  ASSERT_TRUE(layout);
  // Key order, the missing white space and the unquoted sizes all count, since the hash is taken
  // over exactly this text.
  EXPECT_EQ(plan_value_json(session, destination, layout->entries),
            "{\"sessionId\":\"6F9619FF-8B86-4011-B42D-00C04FC964FF\","
            "\"finalRoot\":\"/games/T\xC3\xADtulo \\\"1\\\"\\\\x\\ty\",\"files\":["
            "{\"path\":\"bin/app.exe\",\"storageObjectId\":\"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80\","
            "\"sha256\":\"" +
                kHash +
                "\",\"sizeBytes\":1000},"
                "{\"path\":\"data/\xC3\xB1.pak\",\"storageObjectId\":\"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80\","
                "\"sha256\":\"" +
                kHash + "\",\"sizeBytes\":24}]}");
  // A fixed digest, not one computed here: it also catches a change that alters the written form
  // and its hash together. Such a change gives every existing plan a different hash.
  EXPECT_EQ(layout->planSha256.hex(), "3232152e457f3b182de48c2d2704eecc992d5703d65651764655da4da117b703");
  EXPECT_EQ(layout->stagingRoot, "/games/.kestrune-staging-" + session.str());

  // Controls are escaped minimally; a root that is not UTF-8 is written lossily.
  const PlanEntry odd{{"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80", testing::digest(kHash), 0}, "\x01\x1f\x7f/\b\f\n\r"};
  EXPECT_EQ(plan_value_json(kSession, "/r\xFF", std::span(&odd, 1)),
            "{\"sessionId\":\"" + kSession.str() +
                "\",\"finalRoot\":\"/r\xEF\xBF\xBD\",\"files\":[{\"path\":"
                "\"\\u0001\\u001f\x7f/\\b\\f\\n\\r\",\"storageObjectId\":\"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80\","
                "\"sha256\":\"" +
                kHash + "\",\"sizeBytes\":0}]}");

  // The destination and the order of entries are part of the plan.
  const auto files = std::vector{file("a", 1), file("b", 2)};
  // Same session and same files, so only the destination can make these two hashes differ.
  const auto at_a = build_installation_layout(InstallationRoot("/A"), kSession, files);
  const auto at_b = build_installation_layout(InstallationRoot("/B"), kSession, files);
  const auto reordered = build_installation_layout(InstallationRoot("/A"), kSession,
                                                   std::vector{files[1], files[0]});
  EXPECT_NE(at_a->planSha256, at_b->planSha256);
  EXPECT_NE(at_a->planSha256, reordered->planSha256);

  // A plan of many files is hashed as it is written, in pieces: the digest
  // is still that of its whole text, at every count around a piece's end.
  for (const std::size_t count : {255u, 256u, 257u, 513u}) {
    std::vector<FileRecord> many;
    // Name and size both change with the index, so an entry lost, repeated or swapped where two
    // pieces meet changes the digest.
    for (std::size_t i = 0; i < count; ++i) many.push_back(file("dir/f" + std::to_string(i), i));
    const auto big = build_installation_layout(InstallationRoot("/A"), kSession, many);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->planSha256, Sha256Digest(Sha256::digest(plan_value_json(kSession, "/A", big->entries))))
        << count;
  }
}

TEST(InstallationLayout, IdentityRules) {
  // The identity as a document read back gives it: its ids and digest are
  // checked as they are read, its version by the identity's rules.
  InstalledManifestText good;
  good.sessionId = kSession.str();
  good.releaseId = "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80";
  good.editionId = "11111111-2222-4333-8444-555555555555";
  // Blanks around a version are accepted; only a version made of nothing but white space is
  // refused below.
  good.version = " 1.2.3 ";
  good.manifestSha256 = kHash;
  ASSERT_TRUE(installed_manifest_from_text(good));
  EXPECT_TRUE(validate_install_identity(*installed_manifest_from_text(good)));
  // Applies one change to a copy of the good identity and gives the error of whichever step
  // refuses it, the reading or the rules. The return type is written out because the two return
  // statements have different types.
  auto with = [&](auto change) -> std::expected<void, InstallationError> {
    InstalledManifestText identity = good;
    change(identity);
    auto read = installed_manifest_from_text(identity);
    if (!read) return std::unexpected(read.error());
    return validate_install_identity(*read);
  };
  // In order: a version-5 UUID, a text that is no UUID, a version of white space only, a version
  // of 129 characters, a digest with an upper-case digit and a digest of 63 digits. Each differs
  // from the good identity in one field, so that field alone causes the refusal.
  const std::vector<std::expected<void, InstallationError>> bad = {
      with([](InstalledManifestText& i) { i.releaseId = "0c7a1f7e-3b2d-5c8e-9a61-2f4b5d6e7f80"; }),
      with([](InstalledManifestText& i) { i.editionId = "premium"; }),
      with([](InstalledManifestText& i) { i.version = " \t\xE3\x80\x80"; }),  // U+3000 is white space
      with([](InstalledManifestText& i) { i.version = std::string(129, '1'); }),
      with([](InstalledManifestText& i) { i.manifestSha256[10] = 'A'; }),
      with([](InstalledManifestText& i) { i.manifestSha256.pop_back(); }),
  };
  for (const auto& result : bad) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), InstallationError::IdentityInvalid);
  }
  // The longest version allowed, one character short of the refused 129.
  EXPECT_TRUE(with([](InstalledManifestText& i) { i.version = std::string(128, '1'); }));
}

}  // namespace
}  // namespace kestrune::installation
