/*
 * Checks the plan worked out from a request and a diff: the exact JSON text and its hash, the
 * derived folders and sorted lists, and the refusals. The helpers build a valid request that
 * varies only in its root, and a diff that holds only needed objects, so each test changes just
 * what it is about. The expected hashes are fixed literals, which ties the format to sessions
 * already on disk and not merely to itself.
 */
#include "update/update_plan.h"

#include <gtest/gtest.h>

#include "common/sha256.h"

namespace kestrune::update {
namespace {

constexpr SessionId kSession = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
constexpr ReleaseId kSource = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
constexpr ReleaseId kTarget = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
constexpr ObjectId kObjectA = "3c9d2a1e-0000-4000-8000-00000000000a";
constexpr ObjectId kObjectB = "3c9d2a1e-0000-4000-8000-00000000000b";
constexpr ObjectId kObjectC = "3c9d2a1e-0000-4000-8000-00000000000c";
// The installed content of entries that are replaced or deleted; it never appears among the needed
// objects.
constexpr ObjectId kOther = "3c9d2a1e-0000-4000-8000-00000000000d";

// Everything but the root is fixed, so two requests from here can differ in hash only through the
// root or the objects.
PlanRequest request(std::string root) {
  return PlanRequest{std::move(root), kSession, kSource, kTarget, Sha256::digest("target manifest")};
}

// The path lists stay empty, which the plan accepts.
UpdateDiff diff_needing(std::vector<ObjectRef> objects) {
  UpdateDiff diff;
  diff.neededObjects = std::move(objects);
  return diff;
}

// Objects reported out of order, with the smallest and the largest size.
std::vector<ObjectRef> needed() {
  // The order C, A, B makes the sorting visible. UINT64_MAX must be written digit for digit, which
  // a detour through a double would not manage.
  return {{kObjectC, Sha256::digest("c"), 5},
          {kObjectA, Sha256::digest("a"), 0},
          {kObjectB, Sha256::digest("b"), UINT64_MAX}};
}

TEST(UpdatePlan, PlanValueIsCompactJsonWithAFixedHash) {
  // The root holds every kind of text the writer treats apart: a non-ASCII
  // letter, a quote, a backslash, a tab, a control, DEL and a byte that is
  // not UTF-8.
  const auto plan = plan_from_diff(request("/games/T\xC3\xADtulo \"q\"\\b\t\x01\x7F\xFF"), diff_needing(needed()));
  ASSERT_TRUE(plan);
  const std::string expected_value =
      R"({"sessionId":"0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d",)"
      "\"installationRoot\":\"/games/T\xC3\xADtulo \\\"q\\\"\\\\b\\t\\u0001\x7F\xEF\xBF\xBD\","
      R"("sourceReleaseId":"1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b",)"
      R"("targetReleaseId":"2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d",)"
      R"("targetManifestSha256":"89545aaff51f118b4adfd857707a7957c2d1b1a5dbb4053baf888755f33055cb",)"
      R"("objects":[)"
      R"({"storageObjectId":"3c9d2a1e-0000-4000-8000-00000000000a","sha256":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb","sizeBytes":0},)"
      R"({"storageObjectId":"3c9d2a1e-0000-4000-8000-00000000000b","sha256":"3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d","sizeBytes":18446744073709551615},)"
      R"({"storageObjectId":"3c9d2a1e-0000-4000-8000-00000000000c","sha256":"2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6","sizeBytes":5}]})";
  // The objects come from the plan, already sorted: update_plan_value_json writes them in the
  // order given, so passing them as listed in needed() would give another text.
  EXPECT_EQ(update_plan_value_json(request("/games/T\xC3\xADtulo \"q\"\\b\t\x01\x7F\xFF"), plan->planObjects),
            expected_value);
  // If this literal has to change, the plan text has changed, and the hash in journals and markers
  // written earlier no longer matches a rebuilt plan.
  EXPECT_EQ(plan->planSha256, "1ce566dbea785cbea72bbed55bbcc4875a30bf51f53e81eebf332d65da5f124e");

  const auto empty = plan_from_diff(request("/g"), UpdateDiff{});
  ASSERT_TRUE(empty);
  // Without objects the member is still there as an empty array; 55cb is the end of the target
  // digest just before it.
  EXPECT_TRUE(update_plan_value_json(request("/g"), {}).ends_with(R"(55cb","objects":[]})"));
  EXPECT_EQ(empty->planSha256, "3a46c65e898d66f1494b9a28ac3c132a08981423ca8998d0053b4cad774c39e3");
}

TEST(UpdatePlan, PlacesObjectsAndPathsAndHashesOnlyWhatTiesTheSession) {
  UpdateDiff diff = diff_needing(needed());
  // Listed out of key order, so the placed paths come out right only if they are sorted.
  diff.newEntries = {{"b/New.txt", kObjectA, Sha256::digest("a"), 0}, {"A/x", kObjectA, Sha256::digest("a"), 0}};
  // Each pair is the installed entry, then the target. The second changes a/X to a/x, and the plan
  // must carry the target's a/x.
  diff.modifiedEntries = {{{"Z.bin", kOther, Sha256::digest("d"), 1}, {"z.bin", kObjectC, Sha256::digest("c"), 5}},
                          {{"a/X", kOther, Sha256::digest("d"), 1}, {"a/x", kObjectC, Sha256::digest("c"), 5}}};
  diff.deletedEntries = {{"old/2", kOther, Sha256::digest("d"), 1}, {"OLD/1", kOther, Sha256::digest("d"), 1}};
  const auto plan = plan_from_diff(request("/games/title"), diff);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->stagingDir, "/games/title/.kestrune/update-staging/" + kSession.str());
  EXPECT_EQ(plan->backupDir, "/games/title/.kestrune/update-backups/" + kSession.str());
  EXPECT_EQ(plan->journalPath, plan->stagingDir + "/update-plan.json");
  ASSERT_EQ(plan->planObjects.size(), 3u);
  EXPECT_EQ(plan->planObjects[0],
            (PlanObject{kObjectA, Sha256::digest("a"), 0, plan->stagingDir + "/objects/" + kObjectA.str()}));
  EXPECT_EQ(plan->planObjects[2].storageObjectId, kObjectC);
  // By key, stable: "A/x" (new) stays before "a/x" (modified).
  EXPECT_EQ(plan->placedPaths, (std::vector<std::string>{"A/x", "a/x", "b/New.txt", "z.bin"}));
  EXPECT_EQ(plan->deletedPaths, (std::vector<std::string>{"OLD/1", "old/2"}));

  // Objects in another order, and other path lists: the same hash.
  std::vector<ObjectRef> reordered = needed();
  // Swapping the ends turns C, A, B into B, A, C, which is still unsorted. The diff made from it
  // has no path lists, so the equal hash shows that neither the order nor the paths count.
  std::swap(reordered[0], reordered[2]);
  EXPECT_EQ(plan_from_diff(request("/games/title"), diff_needing(reordered))->planSha256, plan->planSha256);
  // Another root or another object: another hash.
  EXPECT_NE(plan_from_diff(request("/games/title2"), diff)->planSha256, plan->planSha256);
  // After the swap the first element is object B; its size drops from UINT64_MAX to 6 while its id
  // and digest stay, so the size alone must change the hash.
  reordered[0].sizeBytes = 6;
  EXPECT_NE(plan_from_diff(request("/games/title"), diff_needing(reordered))->planSha256, plan->planSha256);
}

TEST(UpdatePlan, RefusesIdsDigestsAndRootsThatBreakARule) {
  const struct {
    std::string name;
    // Breaks one rule in an otherwise valid request, so the refusal can only come from that rule.
    // The lambdas capture nothing and therefore convert to this plain function pointer.
    void (*change)(PlanRequest&);
  } cases[] = {
      // Ids and digests that break their rules never become ids or digests
      // (below); ids never filled are refused.
      {"session id never filled", [](PlanRequest& r) { r.sessionId = SessionId{}; }},
      {"source never filled", [](PlanRequest& r) { r.sourceReleaseId = ReleaseId{}; }},
      {"target never filled", [](PlanRequest& r) { r.targetReleaseId = ReleaseId{}; }},
      {"source equals target", [](PlanRequest& r) { r.targetReleaseId = r.sourceReleaseId; }},
      {"relative root", [](PlanRequest& r) { r.installationRoot = "games/title"; }},
  };
  EXPECT_FALSE(SessionId::from_text("session"));
  // A well-formed UUID, but of version 1, as the first digit of its third group says; only version
  // 4 is taken.
  EXPECT_FALSE(ReleaseId::from_text("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_FALSE(ReleaseId::from_text(""));
  const std::string digest = Sha256::hex("target manifest");
  // In turn: an upper-case digit at the front, 63 digits, and 65 digits.
  for (const std::string& bad : {"A" + digest.substr(1), digest.substr(1), digest + "0"}) {
    EXPECT_FALSE(Sha256Digest::from_hex(bad)) << bad;
  }
  for (const auto& c : cases) {
    PlanRequest r = request("/games/title");
    c.change(r);
    const auto plan = plan_from_diff(r, UpdateDiff{});
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), UpdateError(UpdateError::Kind::ManifestInvalid)) << c.name;
  }
  // Every path the session places or deletes passes the path rules: none
  // reaches the installation's own names in any spelling.
  for (const std::string path : {".\u212Aestrune/installed-manifest.json", "a/../b"}) {
    UpdateDiff placing;
    placing.newEntries.push_back(FileRecord{path, kObjectA, Sha256::digest("o"), 1});
    EXPECT_EQ(plan_from_diff(request("/games/title"), placing).error(),
              UpdateError(InstallationError::ManifestPathInvalid))
        << path;
    // The same entry again as a deletion, since placed and deleted paths are checked from separate
    // lists.
    UpdateDiff deleting;
    deleting.deletedEntries = placing.newEntries;
    EXPECT_EQ(plan_from_diff(request("/games/title"), deleting).error(),
              UpdateError(InstallationError::ManifestPathInvalid))
        << path;
  }

  // Every form of the identifier that the parser accepts is taken as it stands.
  PlanRequest braced = request("/games/title");
  // Braces and upper case are kept, not normalized: the folder name below must repeat them
  // exactly, so another spelling of the same id would name another staging folder.
  braced.sessionId = "{0B7C1A2E-5D4F-4A6B-9C8D-7E6F5A4B3C2D}";
  EXPECT_EQ(plan_from_diff(braced, UpdateDiff{})->stagingDir,
            "/games/title/.kestrune/update-staging/{0B7C1A2E-5D4F-4A6B-9C8D-7E6F5A4B3C2D}");
}

}  // namespace
}  // namespace kestrune::update
