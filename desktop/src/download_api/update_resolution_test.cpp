#include "download_api/update_resolution.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kestrune::download_api
