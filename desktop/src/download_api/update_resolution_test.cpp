/*
 * Tests the reading of tagged answers and the checks of an available one. The reading tests
 * compare exact messages and accepted values, and pass their bodies through in blocks of several
 * sizes to show that the cuts make no difference. The last test signs small manifests with two
 * keys and watches both the verdict and the log lines of check_available_resolution. The order in
 * which faults are judged is the common thread, so a change that reorders checks shows up here
 * even when the answer is still refused.
 */
#include "download_api/update_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "download_api/serialize.h"
#include "support/release_builder.h"
#include "support/test_env.h"
#include "support/typed_values.h"

namespace kestrune::download_api {
namespace {

// The ids are no UUIDs, which is enough here: reading looks at the shape, and the values are
// checked in a later step.
const std::string kRelease = R"({"id":"a","editionId":"b","version":"c"})";

// The text cut into blocks of `size` bytes, as an answer may arrive.
std::vector<std::string> blocks_of(std::string_view text, std::size_t size) {
  // Ten bytes in blocks of 3 give 3, 3, 3 and 1. An empty text gives no block at all, and size
  // must be above zero or the loop would not end.
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < text.size(); at += size) blocks.emplace_back(text.substr(at, size));
  return blocks;
}

// Reading the blocks of a text gives what reading the text whole gives,
// wherever the cuts fall.
void expect_same_in_blocks(const std::string& body) {
  const auto whole = read_update_resolution_wire(body);
  // Size 1 cuts between any two bytes, inside names and numbers alike, while 64 leaves the short
  // bodies in one or two blocks.
  for (const std::size_t size : {1, 2, 3, 5, 64}) {
    SCOPED_TRACE(body + " in blocks of " + std::to_string(size));
    BlockStream stream(blocks_of(body, size));
    const auto cut = read_update_resolution_wire(stream);
    // Has to stop the helper on a mismatch, since the lines below open the value or the error of
    // both results.
    ASSERT_EQ(cut.has_value(), whole.has_value());
    if (whole) {
      // Compares which variant was read, not its contents; ReadsTheSameAnswerFromItsBlocks looks
      // at those.
      EXPECT_EQ(cut->index(), whole->index());
    } else {
      EXPECT_EQ(cut.error().message, whole.error().message);
      EXPECT_EQ(cut.error().syntax, whole.error().syntax);
    }
  }
}

// Which fault an answer is refused for, when it has several: the tag first,
// then repeated and missing members, then the members' values in the
// variant's order, wherever each stands in the text.
TEST(TaggedAnswer, NamesTheFaultTheRulesJudgeFirst) {
  struct Row {
    std::string body;
    std::string message;
  };
  // The first row has a bad release as well, but AVAILABLE does not carry one, so the source's
  // fault is named. In the fourth the missing download outranks the bad releaseId, and in the
  // array rows a wrong length outranks bad elements.
  const Row rows[] = {
      {R"({"release":1,"status":"AVAILABLE","source":2,"download":3})",
       "invalid type: integer `2`, expected struct UpdateSourceWire"},
      {R"({"download":3,"source":2,"status":"AVAILABLE"})",
       "invalid type: integer `2`, expected struct UpdateSourceWire"},
      {R"({"status":"AVAILABLE","download":1,"source":1,"download":2,"source":2})", "duplicate field `download`"},
      {R"({"status":"AVAILABLE","source":{"releaseId":5}})", "missing field `download`"},
      {R"({"status":"AVAILABLE","source":{"releaseId":5},"download":1})",
       "invalid type: integer `5`, expected a string at `releaseId` in struct UpdateSourceWire"},
      {R"({"status":"AVAILABLE","status":"X","release":1})", "duplicate field `status`"},
      {R"({"release":{}})", "missing field `status`"},
      {R"({"status":{"a":[1]},"release":1})", "invalid type: map, expected variant identifier"},
      {R"(["AVAILABLE",1])", "invalid length 2, expected variant `AVAILABLE` with 3 elements"},
      {R"(["AVAILABLE",{"releaseId":[]},2,3])", "invalid length 4, expected variant `AVAILABLE` with 3 elements"},
      {R"(["AVAILABLE",1,2])", "invalid type: integer `1`, expected struct UpdateSourceWire"},
      {"[]", "invalid length 0, expected a tagged variant"},
      {R"(["NOPE"])", "unknown variant \"NOPE\", expected one of `UP_TO_DATE`, `AVAILABLE`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum"},
  };
  for (const auto& row : rows) {
    auto answer = read_update_resolution_wire(row.body);
    ASSERT_FALSE(answer.has_value()) << row.body;
    EXPECT_EQ(answer.error().message, row.message) << row.body;
    // These texts are well-formed JSON; the fault lies in what they say, so the syntax flag stays
    // off.
    EXPECT_FALSE(answer.error().syntax) << row.body;
    expect_same_in_blocks(row.body);
  }
  // A fault of the text wins over any fault of the answer before it.
  auto broken = read_update_resolution_wire(R"({"status":7,"release":1} x)");
  // The tag 7 is a fault too, but it is held back until the object ends, and the stray x after it
  // decides the result.
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().syntax) << broken.error().message;
  // A trailing character, a byte order mark, a document that breaks off and an empty text: the
  // helper asks just that both ways of reading agree on them.
  for (const std::string& text : {std::string(R"({"status":7,"release":1} x)"), std::string("\xEF\xBB\xBF[]"),
                                  std::string(R"({"status":"UP_TO_DATE","release":)"), std::string()}) {
    expect_same_in_blocks(text);
  }
}

TEST(TaggedAnswer, ReadsTheSameAnswerFromItsBlocks) {
  // Manifest texts long enough to be taken from the parser's buffer, with
  // escapes that a cut may split.
  std::string escaped;
  std::string text;
  // Each round adds 17 bytes to text and 26 to escaped, as the accented letter takes two bytes
  // decoded and six escaped. The loop ends after 589 rounds, with 10,013 bytes of text.
  while (text.size() < 10'000) {
    escaped += R"({\"path\":\"a\u00e9\\b\"},)";
    text += "{\"path\":\"a\xC3\xA9\\b\"},";
  }
  // The envelope in array form: schema version, document, digest, signature. The document is a
  // plain string at this stage, so it need not be valid JSON itself.
  const std::string manifest = R"([1,")" + escaped + R"(","d","s"])";
  const std::string body = R"(["AVAILABLE",["r",)" + manifest + R"(],[["i","k","s",1,2,0,0],["a","b","c"],)" +
                           manifest + R"(,[]]])";
  // The body is a little over 30,000 bytes, so 4096 cuts it into eight blocks and 100,000 leaves
  // it whole.
  for (const std::size_t size : {1, 3, 4096, 100'000}) {
    SCOPED_TRACE(size);
    BlockStream stream(blocks_of(body, size));
    const auto cut = read_update_resolution_wire(stream);
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    const auto& available = std::get<AvailableWire>(*cut);
    EXPECT_EQ(available.source.manifest.canonicalJson, text);
    EXPECT_EQ(available.download.manifest.canonicalJson, text);
    EXPECT_EQ(available.download.release, (ReleaseWire{"a", "b", "c"}));
  }
  // The source is read before the tag and fails, yet the answer is accepted, because UP_TO_DATE
  // has no source.
  expect_same_in_blocks(R"({"release":)" + kRelease + R"(,"source":1,"status":"UP_TO_DATE"})");
}

// Both manifests of an available answer are examined side by side; their
// outcomes are judged, and their lines written, in the order of the checks:
// the source's, then the download's session, then its manifest.
TEST(AvailableResolution, JudgesItsManifestsInTheOrderOfTheChecks) {
  const testing::ManifestSigner signer;
  const testing::ManifestSigner stranger;
  // The key checked against is the signer's, so whatever the stranger signs must fail
  // verification.
  const ManifestPublicKey key{signer.public_key()};
  const std::string installed_id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const std::vector<FileRecord> files = {
      FileRecord{"a.bin", "8e3c1a2b-4d5f-4a6b-9c7d-0e1f2a3b4c5d", testing::digest(std::string(64, 'a')), 3}};
  const std::vector<FileRecord> target_files = {
      FileRecord{"b.bin", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", testing::digest(std::string(64, 'b')), 4}};
  const ManifestWire good = testing::sign_manifest_text(signer, testing::canonical_manifest_json(files));
  ManifestWire foreign = good;
  // The digest still matches the installed one, so this manifest gets past the first comparisons
  // and fails at its signature.
  foreign.signature = base64::encode(stranger.sign(good.canonicalJson));
  ResolveWire download;
  // The kind has to agree with the expected kind passed to the check below. The objects stay
  // empty, so nothing can clash with the installed content.
  download.session = SessionWire{"1b4e28ba-2fa1-4d2e-883f-0016d3cca427", "UPDATE", "ACTIVE", 0, 0, 0, 0};
  download.release = ReleaseWire{"9a2f1e4c-3b7d-4e8a-9c1f-2d3e4f5a6b7c", "c56a4180-65aa-42ec-a945-5fd21dec0538",
                                 "2"};
  download.manifest = testing::sign_manifest_text(signer, testing::canonical_manifest_json(target_files));
  ResolveWire unsigned_download = download;
  unsigned_download.manifest.signature = base64::encode(stranger.sign(download.manifest.canonicalJson));

  struct Row {
    std::string name;
    ManifestWire source;
    std::string id;
    ResolveWire download;
    bool accepted;
    std::vector<std::string> lines;  // how each line begins, in order
  };
  // The source by a stranger leaves one line although the target is examined too, since the
  // target's outcome is then not reported. Another release leaves none, being refused before any
  // examination. An empty ResolveWire has a bad manifest as well, but its session is judged first.
  const std::vector<Row> rows = {
      {"both signed",
       good,
       installed_id,
       download,
       true,
       {"DEBUG_MANIFEST_SUCCESS", "DEBUG_MANIFEST_SUCCESS", "DEBUG_RES_SUCCESS"}},
      {"source signed by a stranger",
       foreign,
       installed_id,
       download,
       false,
       {"DEBUG_MANIFEST_FAIL: signature verify"}},
      {"another release", good, "2c5ea4c0-4067-41fb-8a7c-c2b1d5e6f708", download, false, {}},
      {"download's session unreadable",
       good,
       installed_id,
       ResolveWire{},
       false,
       {"DEBUG_MANIFEST_SUCCESS", "DEBUG_RES_FAIL: session.id"}},
      {"download signed by a stranger",
       good,
       installed_id,
       unsigned_download,
       false,
       {"DEBUG_MANIFEST_SUCCESS", "DEBUG_MANIFEST_FAIL: signature verify"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new environment for each row, so the lines belong to that row alone.
    testing::TestEnv env;
    const auto result = check_available_resolution(key, AvailableWire{{row.id, row.source}, row.download},
                                                   installed_id, good.sha256, "UPDATE", env);
    EXPECT_EQ(result.has_value(), row.accepted);
    if (result) {
      EXPECT_EQ(result->sourceFiles, files);
      EXPECT_EQ(result->download.files, target_files);
    }
    const std::vector<std::string> lines = env.lines();
    // Stops on a different count, as the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), row.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(row.lines[i])) << lines[i];
  }
}

}  // namespace
}  // namespace kestrune::download_api
