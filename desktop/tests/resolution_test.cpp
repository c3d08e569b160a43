// Download, update and upgrade resolution against the fake store over real
// TLS: a valid answer passes whole, and each tampered answer fails with its
// one error and its diagnostic line.
#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "download_api/serialize.h"
#include "support/store_fixture.h"
#include "support/typed_values.h"

namespace kestrune {
namespace {

using ojson = nlohmann::ordered_json;
using testing::Endpoint;
using testing::ScriptedAnswer;
using testing::StoreFixture;

const std::string kToken(testing::FakeStore::kDefaultToken);
// The digit opening the third group is the UUID version, here the 1 of "11d1". The text is a
// well-formed UUID, so a row using it fails on the version alone, not on its shape.
const std::string kVersion1Id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// A version 4 id ("4e8a" in the third group), so it gets through the UUID check and is refused
// only where it must match something in the manifest or the request. Swapping in an id of another
// version would make those rows fail at an earlier check.
const std::string kStrangerId = "9a2f1e4c-3b7d-4e8a-9c1f-2d3e4f5a6b7c";

using testing::as_json;
using testing::upper;

// One answer and what it must lead to. Every failing row expects the same InvalidResponse, so
// `line` is what tells which check refused the answer; without it a row could go on passing after
// another check had started to catch its answer first.
struct Row {
  std::string name;
  testing::Tamper tamper;         // none: the answer as the store wrote it
  std::optional<ApiError> error;  // none: success
  std::string line;               // a line that must be written (prefix)
};

// Compares one result with its row. A refused answer must also leave no success line, so a client
// that logs success before its last check is caught. The ASSERT leaves this function only: the
// caller's loop goes on with the next row.
void expect_row(const Row& row, const std::expected<download_api::ResolvedDownload, ApiError>& result,
                const testing::TestEnv& capture) {
  ASSERT_EQ(result.has_value(), !row.error.has_value());
  if (row.error) {
    EXPECT_EQ(result.error(), *row.error);
    EXPECT_FALSE(capture.has_line_starting("DEBUG_RES_SUCCESS")) << "a failing answer was accepted";
  } else {
    EXPECT_TRUE(capture.has_line_starting("DEBUG_RES_SUCCESS: resolution validated!"));
  }
  // An empty prefix asks for no particular line, as in the rows that only need to succeed. On a
  // miss the last line written is shown, which usually names the check that stopped the answer
  // instead.
  if (!row.line.empty()) {
    EXPECT_TRUE(capture.has_line_starting(row.line))
        << "missing line: " << row.line
        << "\nlast line: " << (capture.lines().empty() ? "" : capture.lines().back());
  }
}

// Each row asks the store for the same release and changes one answer on its way to the client.
// Rows that break two things at once fix the order of the checks, since the expected line can
// belong to only one of them.
TEST(DownloadResolution, EveryCheckRefusesItsTamperedAnswer) {
  StoreFixture f;
  const testing::Release& r = f.store.publish_files(testing::small_release_files());
  // The four files hold three contents: files[1] and files[2] name the same storage object. The
  // rows below count on this, both in their literal 3s and in the manifests that make those two
  // files disagree.
  ASSERT_EQ(r.objects.size(), 3u);
  testing::ManifestSigner stranger;
  auto client = f.download_client();
  const auto& signer = f.store.signer();

  // Signs an altered file list with the store's own key and replaces the whole manifest envelope,
  // so digest and signature hold and the answer gets as far as the checks of the files themselves.
  // `files` is captured by copy because the tamper runs long after this call has returned.
  auto resign = [&signer](std::vector<FileRecord> files) {
    return [&signer, files](ojson& a) {
      a["manifest"] = as_json(testing::sign_manifest_text(signer, testing::canonical_manifest_json(files)));
    };
  };
  // Works on a copy of the release's files, so one row's path never reaches another row or the
  // expectations on `r` at the end.
  auto with_path = [&r](std::size_t index, std::string path) {
    auto files = r.files;
    files[index].path = std::move(path);
    return files;
  };
  const std::string shared_id = r.files[1].storageObjectId.str();
  auto shared_with_other_size = r.files;
  // files[1] and files[2] share an object, so one byte more on files[2] gives that object two
  // sizes within one manifest, while each record taken alone still looks valid.
  shared_with_other_size[2].sizeBytes += 1;
  // Two objects whose files disagree, either first in the manifest's order.
  FileRecord first_again = r.files[0];
  // A second file for the object of files[0], one byte larger, under a path of its own so that the
  // only thing wrong with it is the size.
  first_again.path = "again.bin";
  first_again.sizeBytes += 1;
  // The shared object disagrees at index 2, the object of files[0] only at the appended index 4,
  // so the line must name the shared one.
  auto two_disagreeing = shared_with_other_size;
  two_disagreeing.push_back(first_again);
  // With the extra record in front, files[0] moves to index 1 and disagrees there, before the
  // shared object does at index 3. The line must now name the object of files[0]: the first
  // mismatch met in the manifest's order is the one reported.
  auto two_disagreeing_other_first = shared_with_other_size;
  two_disagreeing_other_first.insert(two_disagreeing_other_first.begin(), first_again);
  // The sum over the three objects, the shared one counted once: the byte total row expects the
  // client to add up this same number from the answer's objects.
  const std::uint64_t total = r.total_bytes();
  const std::string first_id = r.objects[0].storageObjectId;
  constexpr ObjectId huge_a = "8e3c1a2b-4d5f-4a6b-9c7d-0e1f2a3b4c5d";
  constexpr ObjectId huge_b = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  // Each size, 2^63, fits in 64 bits, but their sum is 2^64, one more than the largest value, and
  // would wrap round to 0. Two files are therefore enough to reach the overflow check.
  const std::vector<FileRecord> huge_files = {
      FileRecord{"a.bin", huge_a, testing::digest(std::string(64, 'a')), 1ull << 63},
      FileRecord{"b.bin", huge_b, testing::digest(std::string(64, 'b')), 1ull << 63}};

  // The tampers run inside the loop below and many refer to locals of this test, so those must
  // outlive the loop. Where a prefix ends in a full value, such as an id or a total, it also
  // proves which item was reported.
  const std::vector<Row> rows = {
      {"as written", nullptr, std::nullopt, "DEBUG_MANIFEST_SUCCESS: files count=4"},
      {"members reversed, undeclared members nested anywhere",
       [](ojson& a) {
         ojson session = ojson::object();
         // The members are gathered first and then put into a new object from last to first. An
         // ordered_json writes members in the order they were inserted, so the client really
         // receives them reversed; a plain nlohmann::json would sort them by name again.
         std::vector<std::pair<std::string, ojson>> members;
         for (const auto& [key, value] : a["session"].items()) members.emplace_back(key, value);
         for (auto it = members.rbegin(); it != members.rend(); ++it) session[it->first] = it->second;
         session["Kind"] = "ignored: names differ in case";
         session["extra"] = ojson::parse(R"([[{"a":[{"b":[]}]}],{"c":{}}])");
         a["session"] = session;
         a["objects"][0]["note"] = ojson::parse(R"([{"x":[[]]}])");
         a["zzz"] = ojson::array({ojson::object(), ojson::array()});
       },
       std::nullopt, ""},
      {"an object as the array of its values",
       [](ojson& a) {
         // In the array form a value is known by its position alone, so this order, id, digest,
         // size, state, is part of what the row checks. The right side is built from copies before
         // `o` is overwritten.
         ojson& o = a["objects"][0];
         o = ojson::array({o["storageObjectId"], o["sha256"], o["sizeBytes"], o["state"]});
       },
       std::nullopt, ""},
      {"a count given as text", [](ojson& a) { a["session"]["totalObjects"] = "3"; }, ApiError::InvalidResponse,
       "DEBUG_RESOLVE_JSON_PARSE_ERROR: "},
      {"a count with a fraction", [](ojson& a) { a["session"]["totalBytes"] = 36.0; }, ApiError::InvalidResponse,
       "DEBUG_RESOLVE_JSON_PARSE_ERROR: "},
      {"a member missing", [](ojson& a) { a["session"].erase("verifiedBytes"); }, ApiError::InvalidResponse,
       "DEBUG_RESOLVE_JSON_PARSE_ERROR: "},
      {"objects null", [](ojson& a) { a["objects"] = nullptr; }, ApiError::InvalidResponse,
       "DEBUG_RESOLVE_JSON_PARSE_ERROR: "},
      {"an object array one value short",
       [](ojson& a) {
         ojson& o = a["objects"][0];
         // The state, the fourth value, is missing. An array that is too short fails as a parse
         // error, just as an object without one of its members does.
         o = ojson::array({o["storageObjectId"], o["sha256"], o["sizeBytes"]});
       },
       ApiError::InvalidResponse, "DEBUG_RESOLVE_JSON_PARSE_ERROR: "},
      {"session id of version 1", [&](ojson& a) { a["session"]["id"] = kVersion1Id; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: session.id uuid invalid: InvalidResponse"},
      {"session id of version 1 and a wrong kind",
       [&](ojson& a) {
         // Both the id and the kind are wrong, and the line must be the id's: the session id is
         // checked before the kind.
         a["session"]["id"] = kVersion1Id;
         a["session"]["kind"] = "UPDATE";
       },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: session.id uuid invalid: InvalidResponse"},
      {"release id not a UUID", [](ojson& a) { a["release"]["id"] = "release-1"; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: release.id uuid invalid: InvalidResponse"},
      {"edition id of version 1", [&](ojson& a) { a["release"]["editionId"] = kVersion1Id; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: release.edition_id uuid invalid: InvalidResponse"},
      {"kind UPDATE", [](ojson& a) { a["session"]["kind"] = "UPDATE"; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: session.kind=UPDATE != expected=INITIAL"},
      {"kind in lower case with a line break", [](ojson& a) { a["session"]["kind"] = "initial\n"; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: session.kind=initial\\n != expected=INITIAL"},
      {"status in lower case", [](ojson& a) { a["session"]["status"] = "active"; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: session.status=active"},
      {"TRANSFERRED one byte short",
       [&](ojson& a) {
         // TRANSFERRED asks for everything to be verified: 3 of 3 objects with total - 1 bytes is
         // refused, with the same line as a count above the total. The next row gives the same
         // counts to an ACTIVE session, which may still be under way, and passes.
         a["session"]["status"] = "TRANSFERRED";
         a["session"]["verifiedObjects"] = 3;
         a["session"]["verifiedBytes"] = total - 1;
       },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: verified > total check failed"},
      {"ACTIVE one byte short",
       [&](ojson& a) {
         a["session"]["verifiedObjects"] = 3;
         a["session"]["verifiedBytes"] = total - 1;
       },
       std::nullopt, ""},
      {"more objects verified than exist", [](ojson& a) { a["session"]["verifiedObjects"] = 4; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: verified > total check failed"},
      {"envelope version 2", [](ojson& a) { a["manifest"]["schemaVersion"] = 2; }, ApiError::InvalidResponse,
       "DEBUG_MANIFEST_FAIL: schema_version=2"},
      {"manifest digest in upper case",
       [](ojson& a) { a["manifest"]["sha256"] = upper(a["manifest"]["sha256"].get<std::string>()); },
       ApiError::InvalidResponse, "DEBUG_MANIFEST_FAIL: sha256 invalid: "},
      {"wrong manifest digest", [](ojson& a) { a["manifest"]["sha256"] = Sha256::hex("another document"); },
       ApiError::InvalidResponse, "DEBUG_MANIFEST_FAIL: digest mismatch: computed="},
      {"signature by another key",
       [&](ojson& a) {
         // The stranger signs the very text the answer carries, so the digest still matches and
         // the key is the only thing wrong.
         a["manifest"]["signature"] = base64::encode(
             stranger.sign(a["manifest"]["canonicalJson"].get<std::string>()));
       },
       ApiError::InvalidResponse, "DEBUG_MANIFEST_FAIL: signature verify failed: "},
      {"malformed signature",
       [](ojson& a) {
         std::string s = a["manifest"]["signature"];
         // Two characters short, the signature fails at decoding, which has a line of its own,
         // apart from that of a signature that decodes but does not verify.
         a["manifest"]["signature"] = s.substr(0, s.size() - 2);
       },
       ApiError::InvalidResponse, "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"hostile manifest path, signed", resign(with_path(0, "../../evil.dll")), ApiError::InvalidResponse,
       "DEBUG_MANIFEST_FAIL: validate_manifest_file failed on file FileRecord { path: \"../../evil.dll\""},
      {"absolute manifest path, signed", resign(with_path(3, "/etc/passwd")), ApiError::InvalidResponse,
       "DEBUG_MANIFEST_FAIL: validate_manifest_file failed on file FileRecord { path: \"/etc/passwd\""},
      {"one object with two sizes in the manifest", resign(shared_with_other_size), ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " + shared_id},
      {"two objects with two sizes, the shared one first", resign(two_disagreeing), ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " + shared_id},
      {"two objects with two sizes, the other one first", resign(two_disagreeing_other_first),
       ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: duplicate storage_object_id mismatch in manifest: " + r.files[0].storageObjectId.str()},
      {"object id of version 1", [&](ojson& a) { a["objects"][0]["storageObjectId"] = kVersion1Id; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object uuid invalid: " + kVersion1Id + ": InvalidResponse"},
      {"object listed twice", [](ojson& a) { a["objects"].push_back(a["objects"][0]); }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + first_id},
      {"object state in lower case", [](ojson& a) { a["objects"][0]["state"] = "pending"; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + first_id},
      {"object the manifest lacks", [&](ojson& a) { a["objects"][0]["storageObjectId"] = kStrangerId; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + kStrangerId},
      {"object id in another letter case", [&](ojson& a) { a["objects"][0]["storageObjectId"] = upper(first_id); },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + upper(first_id)},
      {"object digest in upper case",
       [](ojson& a) { a["objects"][0]["sha256"] = upper(a["objects"][0]["sha256"].get<std::string>()); },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + first_id},
      {"object size differs from the manifest",
       [](ojson& a) { a["objects"][0]["sizeBytes"] = a["objects"][0]["sizeBytes"].get<std::uint64_t>() + 1; },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + first_id},
      {"two objects refused, the wrong size first",
       [&](ojson& a) {
         // Objects 1 and 2 are both wrong, each in its own way, and the line must name object 1.
         // The next row swaps the two faults and expects the stranger, now at index 1: the
         // answer's order decides, not the kind of fault.
         a["objects"][1]["sizeBytes"] = a["objects"][1]["sizeBytes"].get<std::uint64_t>() + 1;
         a["objects"][2]["storageObjectId"] = kStrangerId;
       },
       ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + r.objects[1].storageObjectId},
      {"two objects refused, the stranger first",
       [&](ojson& a) {
         a["objects"][1]["storageObjectId"] = kStrangerId;
         a["objects"][2]["sizeBytes"] = a["objects"][2]["sizeBytes"].get<std::uint64_t>() + 1;
       },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: object mismatch or duplicate in response: " + kStrangerId},
      {"object count disagrees", [](ojson& a) { a["session"]["totalObjects"] = 4; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: objects.len()=3 != session.total_objects=4"},
      {"byte total disagrees", [&](ojson& a) { a["session"]["totalBytes"] = total + 1; }, ApiError::InvalidResponse,
       "DEBUG_RES_FAIL: response_bytes=" + std::to_string(total) +
           " != session.total_bytes=" + std::to_string(total + 1)},
      {"sizes that overflow 64 bits",
       [&](ojson& a) {
         // resign() returns a tamper, which is run here at once on the same answer, so the
         // manifest lists the two huge files before the objects are made to match it.
         resign(huge_files)(a);
         a["objects"] = ojson::array();
         for (const auto& file : huge_files) {
           // Id, digest and size are taken from the manifest's own records, so each object passes
           // its comparison and only the running sum can fail.
           a["objects"].push_back(as_json(
               download_api::ObjectWire{file.storageObjectId.str(), file.sha256.hex(), file.sizeBytes, "PENDING"}));
         }
         // The count has to agree with the two objects, or the answer could be refused for it
         // instead of for the overflow. The byte total is left as it was: the sum overflows before
         // there is anything to compare with it.
         a["session"]["totalObjects"] = 2;
       },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: response_bytes overflow"},
      {"an object left out, totals matching",
       [&](ojson& a) {
         // The size is read before the erase, after which index 0 is the next object. Count and
         // byte total are then lowered to fit the two that remain, so only the comparison with the
         // manifest's three objects can notice the gap.
         const std::uint64_t dropped = a["objects"][0]["sizeBytes"];
         a["objects"].erase(0);
         a["session"]["totalObjects"] = 2;
         a["session"]["totalBytes"] = total - dropped;
       },
       ApiError::InvalidResponse, "DEBUG_RES_FAIL: response_ids.len()=2 != manifest_objects.len()=3"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each tamper has to be spent by its own row: rows without one, and the call after the loop,
    // expect the answer as the store wrote it.
    if (row.tamper) f.store.tamper(Endpoint::Resolve, row.tamper, 1);
    // Without this a line left by an earlier row could satisfy this one, and the success line of
    // the first row would fail the first row that is refused.
    f.env.clear_lines();
    expect_row(row, client->resolve_download(kToken), f.env);
  }

  // The answer as written becomes the record, ids exactly as sent.
  auto resolved = client->resolve_download(kToken);
  ASSERT_TRUE(resolved.has_value());
  // The store's first session is compared with the answer to the last of many calls, so the calls
  // above are expected to have been given that same session again rather than a new one each.
  const auto session = f.store.sessions().at(0);
  EXPECT_EQ(resolved->sessionId, session.id);
  EXPECT_EQ(resolved->releaseId, r.id);
  EXPECT_EQ(resolved->editionId, r.editionId);
  EXPECT_EQ(resolved->version, r.version);
  EXPECT_EQ(resolved->manifestSha256.hex(), r.manifest.sha256);
  EXPECT_EQ(resolved->manifestSignature, r.manifest.signature);
  EXPECT_EQ(resolved->files, r.files);
  ASSERT_EQ(resolved->objects.size(), 3u);
  EXPECT_EQ(resolved->objects[0],
            (download_api::ResolvedObject{{testing::object_id(r.objects[0].storageObjectId),
                                           testing::digest(r.objects[0].sha256), r.objects[0].sizeBytes},
                                          download_api::ObjectState::Pending}));
  EXPECT_EQ(resolved->totalObjects, 3u);
  EXPECT_EQ(resolved->totalBytes, total);
  EXPECT_EQ(resolved->verifiedObjects, 0u);

  // The record is written out as JSON and its top-level members are collected in order.
  // ordered_json keeps the order of the text when parsing, so renaming, adding or moving a member
  // of the record breaks the comparison below.
  const std::string text = *json::write(*resolved);
  std::vector<std::string> keys;
  const ojson parsed = ojson::parse(text);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "releaseId", "editionId", "version", "manifestSha256",
                                            "manifestSignature", "files", "objects", "totalObjects", "totalBytes",
                                            "verifiedObjects", "verifiedBytes"}));
  EXPECT_NE(text.find(R"("files":[{"path":"bin/game.exe","storageObjectId":")"), std::string::npos);
  EXPECT_EQ(text.find(' '), text.find("game executable"));  // compact: no blank but inside texts
}

// ----------------------------------------------------------- update/upgrade

struct Releases {
  // Pointers to the references publish_files gave out: they are good only while the store lives,
  // and publish_line relies on a later publish not moving the earlier releases.
  const testing::Release* v1;
  const testing::Release* v2;
  const testing::Release* deluxe;
};

// Publishes v1, then v2 under v1's edition, which makes v2 the update of v1, and deluxe as the
// target of an upgrade. The first release is named explicitly because newer ones have been
// published by then.
Releases publish_line(testing::FakeStore& store) {
  const auto& v1 = store.publish_files(testing::small_release_files(), testing::release_options("", "1.0.0"));
  const auto& v2 = store.publish_files(testing::small_release_files("v2"),
                                       testing::release_options(v1.editionId, "1.1.0"));
  const auto& deluxe = store.publish_files(testing::small_release_files("deluxe"),
                                           testing::release_options("", "1.1.0"));
  store.set_initial_release(v1.id);
  store.set_upgrade_target(deluxe.id);
  return {&v1, &v2, &deluxe};
}

// Walks through the outcomes of both calls. What is installed is told by release id and manifest
// digest together, so asking with v1's pair finds v2, and asking with v2's own pair finds nothing
// newer.
TEST(UpdateResolution, UpToDatePendingAndAvailable) {
  StoreFixture f;
  const Releases line = publish_line(f.store);
  auto client = f.download_client();
  const auto& v1 = *line.v1;

  auto update = client->resolve_update_download(kToken, v1.id, v1.manifest.sha256);
  ASSERT_TRUE(update.has_value());
  // std::get throws if the variant holds another outcome, which fails the test, so no separate
  // check of the alternative is needed.
  const auto& available = std::get<download_api::AvailableResolution>(*update);
  EXPECT_EQ(available.sourceReleaseId, v1.id);
  EXPECT_EQ(available.sourceManifestSha256.hex(), v1.manifest.sha256);
  EXPECT_EQ(available.sourceFiles, v1.files);
  EXPECT_EQ(available.download.releaseId, line.v2->id);
  EXPECT_EQ(available.download.files, line.v2->files);
  // Only the changed executable is fetched: the packs and the empty file are installed already.
  ASSERT_EQ(available.download.objects.size(), 1u);
  EXPECT_EQ(available.download.objects[0].storageObjectId, line.v2->files[0].storageObjectId);
  EXPECT_EQ(f.store.session(available.download.sessionId)->kind, "UPDATE");

  auto current = client->resolve_update_download(kToken, line.v2->id, line.v2->manifest.sha256);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(std::get<download_api::UpToDate>(*current).release,
            (download_api::ReleaseWire{line.v2->id, line.v2->editionId, line.v2->version}));

  // The same upgrade question is asked twice, before and after the purchase is marked complete.
  // The order matters: the first call must find the purchase still open to get PENDING.
  auto pending = client->resolve_upgrade_download(kToken, v1.id, v1.manifest.sha256);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(std::holds_alternative<download_api::Pending>(*pending));
  f.store.mark_purchase_complete();
  auto upgrade = client->resolve_upgrade_download(kToken, v1.id, v1.manifest.sha256);
  ASSERT_TRUE(upgrade.has_value());
  const auto& to_deluxe = std::get<download_api::AvailableResolution>(*upgrade);
  EXPECT_EQ(to_deluxe.download.editionId, line.deluxe->editionId);
  EXPECT_EQ(f.store.session(to_deluxe.download.sessionId)->kind, "UPGRADE");
  EXPECT_TRUE(f.store.protocol_violations().empty());
}

TEST(UpdateResolution, InstalledIdsGoOutAndComeBackExactlyAsHeld) {
  StoreFixture f;
  // Braces and upper case are what a client would lose if it parsed the id and wrote it out again
  // in the usual form, so any such step shows up in the request or in the result.
  const std::string braced = "{" + upper(*uuid::new_v4()) + "}";
  testing::ReleaseOptions options = testing::release_options("", "1.0.0");
  options.id = braced;
  const auto& v1 = f.store.publish_files(testing::small_release_files(), options);
  f.store.publish_files(testing::small_release_files("v2"), testing::release_options(v1.editionId, "2.0.0"));
  auto client = f.download_client();

  auto update = client->resolve_update_download(kToken, braced, v1.manifest.sha256);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(std::get<download_api::AvailableResolution>(*update).sourceReleaseId, braced);
  EXPECT_NE(f.store.requests().back().body.find(braced), std::string::npos);

  // The store echoing the same id in another letter case is another id.
  f.store.tamper(
      Endpoint::ResolveUpdate,
      [](ojson& a) {
        // Only the letter case changes, so both texts stand for the same UUID, yet the answer must
        // be refused: ids are compared as text. The cast to unsigned char is needed because
        // std::tolower is undefined for negative values.
        std::string id = a["source"]["releaseId"];
        for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a["source"]["releaseId"] = id;
      },
      1);
  EXPECT_EQ(client->resolve_update_download(kToken, braced, v1.manifest.sha256).error(), ApiError::InvalidResponse);
}

// The source's and the target's manifests are checked side by side, yet
// the lines and the answer are those of checking them one after the other:
// the source's first, the target's only once the session passed.
TEST(UpdateResolution, WritesTheManifestsLinesInTheirOrder) {
  StoreFixture f;
  const Releases line = publish_line(f.store);
  auto client = f.download_client();
  const auto& v1 = *line.v1;
  testing::ManifestSigner stranger;
  // Only the first letter of `member` is looked at: "source" picks the installed release's
  // manifest, anything else the one to download.
  const auto signed_by_stranger = [&](const char* member) {
    // `member` is captured by copy since the parameter is gone once the tamper runs; `stranger` is
    // used by reference and lives as long as the test.
    return [&, member](ojson& a) {
      ojson& manifest = member[0] == 's' ? a["source"]["manifest"] : a["download"]["manifest"];
      manifest["signature"] = base64::encode(stranger.sign(manifest["canonicalJson"].get<std::string>()));
    };
  };
  const std::string source_ok = "DEBUG_MANIFEST_SUCCESS: files count=" + std::to_string(v1.files.size());
  const std::string target_ok = "DEBUG_MANIFEST_SUCCESS: files count=" + std::to_string(line.v2->files.size());
  const std::string bad_signature = "DEBUG_MANIFEST_FAIL: signature verify failed: ";
  struct Case {
    std::string name;
    testing::Tamper tamper;
    std::vector<std::string> lines;  // each line's prefix, in order
  };
  const std::vector<Case> cases = {
      {"as written", nullptr, {source_ok, target_ok, "DEBUG_RES_SUCCESS: resolution validated!"}},
      {"the target's manifest signed by another key", signed_by_stranger("download"), {source_ok, bad_signature}},
      {"both signed by another key",
       [&](ojson& a) {
         // Both signatures are bad, yet a single failure line is expected: once the source's
         // manifest is refused, nothing may be written about the target's.
         signed_by_stranger("source")(a);
         signed_by_stranger("download")(a);
       },
       {bad_signature}},
      {"a wrong session kind before a bad target manifest",
       [&](ojson& a) {
         // The target's manifest is bad as well, but the session is judged before its lines are
         // due, so the kind's line must come and the signature's must not.
         a["download"]["session"]["kind"] = "UPGRADE";
         signed_by_stranger("download")(a);
       },
       {source_ok, "DEBUG_RES_FAIL: session.kind=UPGRADE != expected=UPDATE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tamper) f.store.tamper(Endpoint::ResolveUpdate, c.tamper, 1);
    f.env.clear_lines();
    const auto result = client->resolve_update_download(kToken, v1.id, v1.manifest.sha256);
    EXPECT_EQ(result.has_value(), c.tamper == nullptr);
    std::vector<std::string> written;
    for (const auto& l : f.env.lines()) {
      // Only the lines of the manifest and resolution checks are compared; other diagnostics may
      // come between them without failing the case.
      if (l.starts_with("DEBUG_MANIFEST_") || l.starts_with("DEBUG_RES_")) written.push_back(l);
    }
    // The exact count turns a surplus line into a failure, and stops the case before the loop
    // below could read past the end of the expected lines.
    ASSERT_EQ(written.size(), c.lines.size()) << ::testing::PrintToString(written);
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(written[i].starts_with(c.lines[i])) << written[i];
  }
}

TEST(UpdateResolution, RefusesAnswersThatBreakARule) {
  StoreFixture f;
  const Releases line = publish_line(f.store);
  // Done before any case runs, so the upgrade call gets a full answer that a tamper can change;
  // the cases that want PENDING script it themselves.
  f.store.mark_purchase_complete();
  auto client = f.download_client();
  const auto& v1 = *line.v1;
  const auto& v2 = *line.v2;
  testing::ManifestSigner stranger;
  // Spliced into answers written by hand, for texts that changing a parsed answer cannot give: a
  // member named twice, or characters after the end.
  const std::string release_json = *json::write(download_api::ReleaseWire{v2.id, v2.editionId, v2.version});
  // The shared pack, installed already, slipped into the objects to fetch.
  const std::string shared_id = v2.files[1].storageObjectId.str();
  // Gives `levels` arrays one inside the other: nested(1) is [] and nested(3) is [[[]]]. Placed in
  // the answer's "download" object it lies below two levels, so nested(125) reaches 127 and is
  // accepted, while nested(126) reaches 128 and is refused.
  auto nested = [](int levels) {
    ojson value = ojson::array();
    for (int i = 1; i < levels; ++i) value = ojson::array({value});
    return value;
  };

  // A case either scripts a whole answer or tampers with the store's own. `variant` is the index
  // in the called method's own result type: 0 is up to date for an update but pending for an
  // upgrade, and 1 is an available update. A success case that leaves it at -1 fails.
  struct Case {
    std::string name;
    bool upgrade;      // the upgrade call instead of the update call
    bool from_latest;  // ask from v2 (UP_TO_DATE) instead of v1 (AVAILABLE)
    std::optional<ScriptedAnswer> answer;
    testing::Tamper tamper;
    std::optional<ApiError> error;
    int variant = -1;  // expected variant index on success
  };
  const std::vector<Case> cases = {
      {"status in lower case", false, false, std::nullopt, [](ojson& a) { a["status"] = "available"; },
       ApiError::InvalidResponse},
      {"status twice", false, true,
       ScriptedAnswer::with(200, R"({"status":"UP_TO_DATE","status":"UP_TO_DATE","release":)" + release_json + "}"),
       nullptr, ApiError::InvalidResponse},
      {"status last among the members", false, true,
       ScriptedAnswer::with(200, R"({"release":)" + release_json + R"(,"extra":[1],"status":"UP_TO_DATE"})"),
       nullptr, std::nullopt, 0},
      {"status as a number", false, true,
       ScriptedAnswer::with(200, R"({"status":1,"release":)" + release_json + "}"), nullptr,
       ApiError::InvalidResponse},
      {"empty body", false, false, ScriptedAnswer::with(200, ""), nullptr, ApiError::InvalidResponse},
      {"text after the answer", false, true,
       ScriptedAnswer::with(200, R"({"status":"UP_TO_DATE","release":)" + release_json + "} x"), nullptr,
       ApiError::InvalidResponse},
      {"white space after the answer", false, true,
       ScriptedAnswer::with(200, R"({"status":"UP_TO_DATE","release":)" + release_json + "} \r\n\t"), nullptr,
       std::nullopt, 0},
      {"array form", false, true, ScriptedAnswer::with(200, R"(["UP_TO_DATE",)" + release_json + "]"), nullptr,
       std::nullopt, 0},
      {"array form one element short", false, true, ScriptedAnswer::with(200, R"(["UP_TO_DATE"])"), nullptr,
       ApiError::InvalidResponse},
      {"empty array", false, true, ScriptedAnswer::with(200, "[]"), nullptr, ApiError::InvalidResponse},
      {"PENDING to the update call", false, false, ScriptedAnswer::with(200, R"({"status":"PENDING"})"), nullptr,
       ApiError::InvalidResponse},
      {"blank version", false, true, std::nullopt, [](ojson& a) { a["release"]["version"] = " \u3000\t"; },
       ApiError::InvalidResponse},
      {"another release id while up to date", false, true, std::nullopt,
       [](ojson& a) { a["release"]["id"] = kStrangerId; }, std::nullopt, 0},
      {"release id of version 1 while up to date", false, true, std::nullopt,
       [](ojson& a) { a["release"]["id"] = kVersion1Id; }, ApiError::InvalidResponse},
      {"source release id in upper case", false, false, std::nullopt,
       [](ojson& a) { a["source"]["releaseId"] = upper(a["source"]["releaseId"].get<std::string>()); },
       ApiError::InvalidResponse},
      {"source manifest digest differs", false, false, std::nullopt,
       [](ojson& a) { a["source"]["manifest"]["sha256"] = Sha256::hex("x"); }, ApiError::InvalidResponse},
      {"source manifest signed by another key", false, false, std::nullopt,
       [&](ojson& a) {
         a["source"]["manifest"]["signature"] = base64::encode(
             stranger.sign(a["source"]["manifest"]["canonicalJson"].get<std::string>()));
       },
       ApiError::InvalidResponse},
      {"session kind UPGRADE to the update call", false, false, std::nullopt,
       [](ojson& a) { a["download"]["session"]["kind"] = "UPGRADE"; }, ApiError::InvalidResponse},
      {"session kind UPDATE to the upgrade call", true, false, std::nullopt,
       [](ojson& a) { a["download"]["session"]["kind"] = "UPDATE"; }, ApiError::InvalidResponse},
      {"an object the installation holds already", false, false, std::nullopt,
       [&](ojson& a) {
         // The object is a true one of v2, with its right digest and size, and the totals are
         // raised to include it. What remains to refuse is that v1 has the same pack installed
         // already.
         const auto* object = v2.object(shared_id);
         a["download"]["objects"].push_back(as_json(
             download_api::ObjectWire{object->storageObjectId, object->sha256, object->sizeBytes, "PENDING"}));
         a["download"]["session"]["totalObjects"] = a["download"]["session"]["totalObjects"].get<int>() + 1;
         a["download"]["session"]["totalBytes"] = a["download"]["session"]["totalBytes"].get<std::uint64_t>() +
                                                  object->sizeBytes;
       },
       ApiError::InvalidResponse},
      {"no objects to fetch", false, false, std::nullopt,
       [](ojson& a) {
         // Although v2's executable is new, an empty list with totals of zero still counts as
         // available. An update may list fewer objects than its manifest names, whereas a first
         // download with one left out is refused.
         a["download"]["objects"] = ojson::array();
         a["download"]["session"]["totalObjects"] = 0;
         a["download"]["session"]["totalBytes"] = 0;
       },
       std::nullopt, 1},
      {"undeclared member nested 127 levels", false, false, std::nullopt,
       [&](ojson& a) { a["download"]["extra"] = nested(125); }, std::nullopt, 1},
      {"undeclared member nested 128 levels", false, false, std::nullopt,
       [&](ojson& a) { a["download"]["extra"] = nested(126); }, ApiError::InvalidResponse},
      {"404 with a store code", false, false,
       ScriptedAnswer::with(404, R"({"code":"DOWNLOAD_RELEASE_UNAVAILABLE"})"), nullptr, ApiError::InvalidResponse},
      {"PENDING with further members", true, false,
       ScriptedAnswer::with(200, R"({"note":{"a":[1]},"status":"PENDING"})"), nullptr, std::nullopt, 0},
      {"PENDING as an array", true, false, ScriptedAnswer::with(200, R"(["PENDING"])"), nullptr, std::nullopt, 0},
      {"PENDING array with a member", true, false, ScriptedAnswer::with(200, R"(["PENDING",1])"), nullptr,
       ApiError::InvalidResponse},
      {"UP_TO_DATE to the upgrade call", true, false,
       ScriptedAnswer::with(200, R"({"status":"UP_TO_DATE","release":)" + release_json + "}"), nullptr,
       ApiError::InvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint endpoint = c.upgrade ? Endpoint::ResolveUpgrade : Endpoint::ResolveUpdate;
    if (c.answer) f.store.script(endpoint, *c.answer);
    if (c.tamper) f.store.tamper(endpoint, c.tamper, 1);
    const auto& from = c.from_latest ? v2 : v1;
    // Generic because the update and upgrade calls return different variant types. Its ASSERT
    // leaves only the lambda, so the remaining cases still run.
    auto check = [&](const auto& result) {
      ASSERT_EQ(result.has_value(), !c.error.has_value());
      if (result) {
        EXPECT_EQ(static_cast<int>(result->index()), c.variant);
      } else {
        EXPECT_EQ(result.error(), *c.error);
      }
    };
    if (c.upgrade) {
      check(client->resolve_upgrade_download(kToken, from.id, from.manifest.sha256));
    } else {
      check(client->resolve_update_download(kToken, from.id, from.manifest.sha256));
    }
  }
}

}  // namespace
}  // namespace kestrune
