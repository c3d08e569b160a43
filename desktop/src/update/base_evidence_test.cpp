/*
 * Tests the base evidence check, the identity check and the building of the target manifest. The
 * first two run tables of cases: each case takes a fresh valid object, changes it through a small
 * function and states whether the check must still pass. The last test builds one good manifest
 * and then feeds in file lists and a root that must fail, each with its own error. Both sides of
 * the comparisons draw on the same constants, so an unchanged object matches.
 */
#include "update/base_evidence.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/update_fixture.h"

namespace kestrune::update {
namespace {

constexpr ReleaseId kRelease = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
constexpr ReleaseId kTarget = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
constexpr EditionId kEdition = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";

// Shared by the store's side, the installed side and the target list. The capital in
// "bin/Game.exe" matters: the letter case and collision cases below depend on it.
const std::vector<FileRecord> kFiles = {{"bin/Game.exe", testing::object_from("o1"), Sha256::digest("g"), 1},
                                        {"data/a.pak", testing::object_from("o2"), Sha256::digest("a"), 1}};

// Returns a new manifest on each call, so a change made by one case can't leak into the next. Its
// release, digest text and files must stay equal to the source built in the test below, or the "as
// installed" case fails.
installation::InstalledManifest installed() {
  installation::InstalledManifest m;
  m.schemaVersion = 1;
  m.sessionId = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
  m.releaseId = kRelease;
  m.editionId = kEdition;
  m.version = "1.0.0";
  m.manifestSha256 = Sha256::digest("manifest");
  for (const auto& f : kFiles) m.files.push_back({f.path, f.storageObjectId, f.sha256, f.sizeBytes});
  return m;
}

TEST(BaseEvidence, HoldsOnlyForTheStoresExactRecord) {
  const Sha256Digest digest = Sha256::digest("manifest");
  // Holds a view of kFiles rather than a copy, which is sound because kFiles lives as long as the
  // program.
  const ResolutionSource source{kRelease, digest, kFiles};
  const struct {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes the
    // manifest in place.
    void (*change)(installation::InstalledManifest&);
    bool holds;
  } cases[] = {
      {"as installed", [](installation::InstalledManifest&) {}, true},
      {"another session, edition and version",
       [](installation::InstalledManifest& m) {
         m.sessionId = "7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1";
         m.editionId = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
         m.version = "9";
       },
       true},
      {"schemaVersion 2", [](installation::InstalledManifest& m) { m.schemaVersion = 2; }, false},
      {"another release", [](installation::InstalledManifest& m) { m.releaseId = kTarget; }, false},
      {"another manifest digest",
       [](installation::InstalledManifest& m) { m.manifestSha256 = Sha256::digest("x"); }, false},
      {"files in another order", [](installation::InstalledManifest& m) { std::swap(m.files[0], m.files[1]); },
       false},
      {"a path in another letter case",
       [](installation::InstalledManifest& m) { m.files[0].path = "bin/game.exe"; }, false},
      {"another object id",
       [](installation::InstalledManifest& m) { m.files[1].storageObjectId = testing::object_from("o3"); }, false},
      {"another size", [](installation::InstalledManifest& m) { m.files[1].sizeBytes = 2; }, false},
      {"a file less", [](installation::InstalledManifest& m) { m.files.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    auto m = installed();
    c.change(m);
    const auto result = check_base_evidence(m, source);
    EXPECT_EQ(result.has_value(), c.holds) << c.name;
    // The error may be read only when the check failed. A case that wrongly passes is already
    // reported by the line above.
    if (!result) {
      EXPECT_EQ(result.error(), UpdateError(UpdateError::Kind::BaseEvidenceInvalid)) << c.name;
    }
  }
}

// The root is built from installationRoot, so a test that changes the path has to build the root
// again. The release and digest here are the ones an identity must repeat to be accepted.
UpdatePlan plan_for_target() {
  UpdatePlan plan;
  plan.sessionId = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
  plan.installationRoot = "/games/title";
  plan.root = installation::InstallationRoot(plan.installationRoot);
  plan.targetReleaseId = kTarget;
  plan.targetManifestSha256 = Sha256::digest("target");
  return plan;
}

TEST(SessionTargetRules, MustBeThePlansReleaseWithAUsableVersion) {
  EXPECT_FALSE(EditionId::from_text("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));  // version 1
  // Valid as it stands, so each case below fails for the one field it changes. The two long
  // versions sit on either side of the limit: 1 + 127 = 128 bytes passes, 129 does not.
  const ReleaseIdentity good{kTarget, kEdition, "2.0.0", Sha256::digest("target")};
  const struct {
    std::string name;
    void (*change)(ReleaseIdentity&);
    bool valid;
  } cases[] = {
      {"as planned", [](ReleaseIdentity&) {}, true},
      {"version of 128 bytes beginning with a space",
       [](ReleaseIdentity& i) { i.version = " " + std::string(127, 'v'); }, true},
      {"version of 129 bytes", [](ReleaseIdentity& i) { i.version = std::string(129, 'v'); }, false},
      {"version of white space only", [](ReleaseIdentity& i) { i.version = " \t\xE3\x80\x80"; }, false},
      // An edition of version 1 is refused where it enters; an identity
      // whose edition was never filled is refused here.
      {"edition never filled", [](ReleaseIdentity& i) { i.editionId = EditionId{}; }, false},
      {"another release", [](ReleaseIdentity& i) { i.releaseId = kRelease; }, false},
      {"another digest", [](ReleaseIdentity& i) { i.manifestSha256 = Sha256::digest("other"); }, false},
  };
  for (const auto& c : cases) {
    // Works on a copy, which keeps the good identity intact for the following cases.
    ReleaseIdentity identity = good;
    c.change(identity);
    const auto result = validate_update_identity(plan_for_target(), identity);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), UpdateError(UpdateError::Kind::ManifestInvalid)) << c.name;
    }
  }
}

TEST(ExpectedTargetManifest, CarriesTheSessionTheIdentityAndTheTargetFiles) {
  const ReleaseIdentity identity{kTarget, kEdition, "2.0.0", Sha256::digest("target")};
  const auto manifest = expected_target_manifest(plan_for_target(), kFiles, identity);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->schemaVersion, 1);
  EXPECT_EQ(manifest->sessionId, plan_for_target().sessionId);
  EXPECT_EQ(manifest->releaseId, kTarget);
  EXPECT_EQ(manifest->editionId, kEdition);
  EXPECT_EQ(manifest->version, "2.0.0");
  EXPECT_EQ(manifest->manifestSha256, Sha256::digest("target"));
  ASSERT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files[0].path, "bin/Game.exe");

  // Differs from "bin/Game.exe" only in letter case, so both give one path key although the
  // strings are unequal. The object and digest differ too, which shows that the path alone
  // decides.
  std::vector<FileRecord> colliding = kFiles;
  colliding.push_back({"BIN/game.EXE", testing::object_from("o3"), Sha256::digest("x"), 1});
  EXPECT_EQ(expected_target_manifest(plan_for_target(), colliding, identity).error(),
            UpdateError(UpdateError::Kind::ManifestPathCollision));
  // No two of these three paths share a key, so the collision check passes and the error comes
  // from joining "../escape" under the root.
  std::vector<FileRecord> bad_path = kFiles;
  bad_path.push_back({"../escape", testing::object_from("o3"), Sha256::digest("x"), 1});
  EXPECT_EQ(expected_target_manifest(plan_for_target(), bad_path, identity).error(),
            UpdateError(InstallationError::ManifestPathInvalid));
  // A root that isn't absolute can be constructed without an error here; it shows up when the
  // first file is joined under it.
  UpdatePlan relative = plan_for_target();
  relative.installationRoot = "games/title";
  relative.root = installation::InstallationRoot(relative.installationRoot);
  EXPECT_EQ(expected_target_manifest(relative, kFiles, identity).error(),
            UpdateError(InstallationError::RootInvalid));
  EXPECT_TRUE(expected_target_manifest(relative, {}, identity));  // nothing to join
}

}  // namespace
}  // namespace kestrune::update
