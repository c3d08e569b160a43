#include "download_api/update_resolution.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::download_api {
namespace {

const std::string kRelease = R"({"id":"a","editionId":"b","version":"c"})";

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
  }
  // A fault of the text wins over any fault of the answer before it.
  auto broken = read_update_resolution_wire(R"({"status":7,"release":1} x)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().syntax) << broken.error().message;
}

TEST(TaggedAnswer, TakesTheTagAnywhereAndOnlyTheVariantsMembers) {
  for (const std::string& body :
       {R"({"release":)" + kRelease + R"(,"source":1,"status":"UP_TO_DATE"})",
        R"({"status":"UP_TO_DATE","release":)" + kRelease + "}", R"(["UP_TO_DATE",)" + kRelease + "]"}) {
    auto answer = read_update_resolution_wire(body);
    ASSERT_TRUE(answer.has_value()) << body << ": " << answer.error().message;
    ASSERT_TRUE(std::holds_alternative<UpToDateWire>(*answer));
    EXPECT_EQ(std::get<UpToDateWire>(*answer).release, (ReleaseWire{"a", "b", "c"}));
  }
  auto pending = read_upgrade_resolution_wire(R"({"release":1,"status":"PENDING","release":2})");
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  EXPECT_TRUE(std::holds_alternative<PendingWire>(*pending));
  EXPECT_FALSE(read_upgrade_resolution_wire(R"({"status":"UP_TO_DATE","release":)" + kRelease + "}"));
}

}  // namespace
}  // namespace kestrune::download_api
