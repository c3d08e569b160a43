#include "download_api/update_resolution.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "download_api/serialize.h"
#include "support/release_builder.h"
#include "support/test_env.h"
#include "support/typed_values.h"

namespace kestrune::download_api {
namespace {

const std::string kRelease = R"({"id":"a","editionId":"b","version":"c"})";

// The text cut into blocks of `size` bytes, as an answer may arrive.
AnswerBlocks blocks_of(std::string_view text, std::size_t size) {
  AnswerBlocks blocks;
  for (std::size_t at = 0; at < text.size(); at += size) blocks.emplace_back(text.substr(at, size));
  return blocks;
}

// Reading the blocks of a text gives what reading the text whole gives,
// wherever the cuts fall.
void expect_same_in_blocks(const std::string& body) {
  const auto whole = read_update_resolution_wire(body);
  for (const std::size_t size : {1, 2, 3, 5, 64}) {
    SCOPED_TRACE(body + " in blocks of " + std::to_string(size));
    const auto cut = read_update_resolution_wire(blocks_of(body, size));
    ASSERT_EQ(cut.has_value(), whole.has_value());
    if (whole) {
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
    EXPECT_FALSE(answer.error().syntax) << row.body;
    expect_same_in_blocks(row.body);
  }
  // A fault of the text wins over any fault of the answer before it.
  auto broken = read_update_resolution_wire(R"({"status":7,"release":1} x)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().syntax) << broken.error().message;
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
  while (text.size() < 10'000) {
    escaped += R"({\"path\":\"a\u00e9\\b\"},)";
    text += "{\"path\":\"a\xC3\xA9\\b\"},";
  }
  const std::string manifest = R"([1,")" + escaped + R"(","d","s"])";
  const std::string body = R"(["AVAILABLE",["r",)" + manifest + R"(],[["i","k","s",1,2,0,0],["a","b","c"],)" +
                           manifest + R"(,[]]])";
  for (const std::size_t size : {1, 3, 4096, 100'000}) {
    SCOPED_TRACE(size);
    const auto cut = read_update_resolution_wire(blocks_of(body, size));
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    const auto& available = std::get<AvailableWire>(*cut);
    EXPECT_EQ(available.source.manifest.canonicalJson, text);
    EXPECT_EQ(available.download.manifest.canonicalJson, text);
    EXPECT_EQ(available.download.release, (ReleaseWire{"a", "b", "c"}));
  }
  expect_same_in_blocks(R"({"release":)" + kRelease + R"(,"source":1,"status":"UP_TO_DATE"})");
}

// An answer read with the key has its source's manifest checked as soon as
// the source has been read, and its text let go; the checks of the answer
// then end as they do from the text, with the same lines, in the same order.
TEST(TaggedAnswer, ChecksTheSourceAsSoonAsItHasBeenRead) {
  const testing::ManifestSigner signer;
  const testing::ManifestSigner stranger;
  const ManifestPublicKey key{signer.public_key()};
  const std::string installed_id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const std::vector<FileRecord> files = {
      FileRecord{"a.bin", "8e3c1a2b-4d5f-4a6b-9c7d-0e1f2a3b4c5d", testing::digest(std::string(64, 'a')), 3}};
  const ManifestWire good = testing::sign_manifest_text(signer, testing::canonical_manifest_json(files));
  ManifestWire foreign = good;
  foreign.signature = base64::encode(stranger.sign(good.canonicalJson));
  // The download is never reached in good shape: only the source's checks
  // and the lines they write are compared.
  const std::string download = *json::write(ResolveWire{});
  auto answer = [&](const ManifestWire& manifest, std::string_view id, bool array) {
    const std::string source = *json::write(UpdateSourceWire{std::string(id), manifest});
    return array ? R"(["AVAILABLE",)" + source + "," + download + "]"
                 : R"({"source":)" + source + R"(,"download":)" + download + R"(,"status":"AVAILABLE"})";
  };
  struct Row {
    std::string name;
    ManifestWire manifest;
    std::string id;
  };
  const std::vector<Row> rows = {{"signed", good, installed_id},
                                 {"signed by a stranger", foreign, installed_id},
                                 {"another release", foreign, "9a2f1e4c-3b7d-4e8a-9c1f-2d3e4f5a6b7c"}};
  for (const auto& row : rows) {
    for (const bool array : {false, true}) {
      SCOPED_TRACE(row.name + (array ? " (array form)" : " (object form)"));
      const std::string body = answer(row.manifest, row.id, array);
      auto early = read_update_resolution_wire(blocks_of(body, 4096), &key);
      auto late = read_update_resolution_wire(body);
      ASSERT_TRUE(early.has_value()) << early.error().message;
      ASSERT_TRUE(late.has_value()) << late.error().message;
      auto& early_wire = std::get<AvailableWire>(*early);
      EXPECT_TRUE(early_wire.source.manifest.canonicalJson.empty());
      ASSERT_TRUE(early_wire.sourceChecked.has_value());
      EXPECT_EQ(early_wire.sourceChecked->has_value(), row.manifest.signature == good.signature);

      testing::TestEnv early_env;
      testing::TestEnv late_env;
      const auto early_result = check_available_resolution(key, std::move(early_wire), installed_id, good.sha256,
                                                           "UPDATE", early_env);
      const auto late_result = check_available_resolution(key, std::move(std::get<AvailableWire>(*late)),
                                                          installed_id, good.sha256, "UPDATE", late_env);
      ASSERT_FALSE(early_result.has_value());
      EXPECT_EQ(early_result.error(), late_result.error());
      EXPECT_EQ(early_env.lines(), late_env.lines());
      EXPECT_EQ(early_env.has_line_starting("DEBUG_MANIFEST_"), row.id == installed_id);
    }
  }

  // A long source's text, once checked, lends its room to the target's
  // manifest read after it; both arrive whole. (Both are texts of the
  // length that the input decodes itself, where the room goes.)
  std::vector<FileRecord> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back(FileRecord{"f" + std::to_string(i), files[0].storageObjectId, files[0].sha256, 3});
  const ManifestWire long_source = testing::sign_manifest_text(signer, testing::canonical_manifest_json(many));
  const ManifestWire target = testing::sign_manifest_text(
      signer, testing::canonical_manifest_json(std::vector<FileRecord>(many.begin(), many.begin() + 600)));
  ResolveWire resolve;
  resolve.manifest = target;
  const std::string body = R"({"source":)" + *json::write(UpdateSourceWire{installed_id, long_source}) +
                           R"(,"download":)" + *json::write(resolve) + R"(,"status":"AVAILABLE"})";
  auto lent = read_update_resolution_wire(blocks_of(body, 4096), &key);
  ASSERT_TRUE(lent.has_value()) << lent.error().message;
  const auto& lent_wire = std::get<AvailableWire>(*lent);
  ASSERT_TRUE(lent_wire.sourceChecked.has_value() && lent_wire.sourceChecked->has_value());
  EXPECT_EQ(lent_wire.sourceChecked->value().files, many);
  EXPECT_EQ(lent_wire.download.manifest.canonicalJson, target.canonicalJson);
  ASSERT_GE(target.canonicalJson.size(), 64u * 1024);
  EXPECT_GE(lent_wire.download.manifest.canonicalJson.capacity(), long_source.canonicalJson.size());

  // A source that fails to read is not checked; the answer fails.
  const auto broken = read_update_resolution_wire(
      blocks_of(R"({"source":{"releaseId":1},"download":{},"status":"AVAILABLE"})", 7), &key);
  EXPECT_FALSE(broken.has_value());
}

}  // namespace
}  // namespace kestrune::download_api
