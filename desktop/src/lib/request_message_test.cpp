/*
 * Checks the request rules from both ends: parse_request alone, with tables of accepted and
 * refused texts, and handle_request with handlers that record who took each request. Table rows
 * are independent, and their text or name is printed on failure to tell which one broke. The last
 * test pins the exact text of answers and events, down to the order of the keys.
 */
#include "lib/request_message.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::host {
namespace {

using nlohmann::json;

// Repeats `open` and `close` around `inner` in loops, so that great depths cost no stack:
// nested(2, "[", "", "]") gives `[[]]`.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(RequestMessage, ReadsWellFormedRequests) {
  struct Case {
    std::string text;
    json id;
    std::string command;
    json args;
  };
  // In the args column a braced pair such as {{"destination", "/x"}} becomes a JSON object. The
  // deepest row nests 30 arrays (32 - 2) inside the request object, 31 levels in all, one below
  // the refused depth of 32.
  const std::vector<Case> cases{
      {R"({"id":7,"command":"c","args":{"destination":"/x"}})", 7, "c", {{"destination", "/x"}}},
      {R"({"command":"c"})", nullptr, "c", json::object()},
      {R"( {"args":{},"command":"c","id":"seven"} )", "seven", "c", json::object()},
      {R"({"id":-3,"command":"c"})", -3, "c", json::object()},
      {R"({"id":1.5,"command":"c"})", 1.5, "c", json::object()},
      {R"({"id":{"a":[1,{"b":null}]},"command":"c","extra":[[[]]]})", json::parse(R"({"a":[1,{"b":null}]})"), "c",
       json::object()},
      // Arguments that are not an object reach the command, whose argument
      // reading refuses them with its argument message.
      {R"({"id":1,"command":"c","args":[1]})", 1, "c", json::array({1})},
      {R"({"type":"invoke","command":"c","args":{}})", nullptr, "c", json::object()},
      // The deepest nesting still accepted.
      {R"({"id":)" + nested(kMaxRequestDepth - 2, "[", "", "]") + R"(,"command":"c"})",
       json::parse(nested(kMaxRequestDepth - 2, "[", "", "]")), "c", json::object()},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.text);
    // ASSERT stops the test before `request->` is read on an error. The streamed message is
    // evaluated only on failure, so error() is not called on a request that was read.
    ASSERT_TRUE(request.has_value()) << c.text << ": " << request.error().message;
    EXPECT_EQ(request->id, c.id) << c.text;
    EXPECT_EQ(request->command, c.command) << c.text;
    EXPECT_EQ(request->args, c.args) << c.text;
  }
}

TEST(RequestMessage, RefusesBadRequestsWithAClearTextAndTheirIdWhenKnown) {
  const std::string unreadable(kRequestUnreadable);
  struct Case {
    std::string name;
    std::string text;
    // Only the start is compared, because an unreadable request's message goes on with the
    // reader's reason.
    std::string message_start;
    json id;
  };
  // A null id is expected where the text could not be read, where the request has no id, and where
  // the id itself is repeated. The row one level too deep has 31 arrays inside the request object,
  // which makes the refused 32. The rows nested thousands deep would risk the stack if they
  // reached a recursive parser.
  const std::vector<Case> cases{
      {"not JSON", "hello", unreadable, nullptr},
      {"truncated", R"({"id":1,"command":"c")", unreadable, nullptr},
      {"two values", R"({"id":1,"command":"c"} {})", unreadable, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{\"id\":1,\"command\":\"c\"}", unreadable, nullptr},
      {"invalid UTF-8", "{\"id\":1,\"command\":\"c\xFF\"}", unreadable, nullptr},
      {"empty", "", unreadable, nullptr},
      {"id nested 65,000 deep", R"({"id":)" + nested(65'000, "[", "", "]") + R"(,"command":"c"})", unreadable,
       nullptr},
      {"args nested 100,000 deep", R"({"id":1,"command":"c","args":)" + nested(100'000, R"({"a":)", "1", "}") + "}",
       unreadable, nullptr},
      {"one level too deep", R"({"id":)" + nested(kMaxRequestDepth - 1, "[", "", "]") + R"(,"command":"c"})",
       unreadable, nullptr},
      {"an array", R"([1,"c"])", std::string(kRequestNoCommand), nullptr},
      {"no command", R"({"id":4})", std::string(kRequestNoCommand), 4},
      {"command not a text", R"({"id":"x","command":["c"]})", std::string(kRequestNoCommand), "x"},
      {"command twice", R"({"id":5,"command":"a","command":"b"})", std::string(kRequestDuplicateKey) + " `command`",
       5},
      {"id twice", R"({"id":5,"id":6,"command":"a"})", std::string(kRequestDuplicateKey) + " `id`", nullptr},
      {"unknown type", R"({"id":6,"type":"openUrl","url":"https://x"})", std::string(kRequestUnknownType), 6},
      {"type not a text", R"({"id":6,"type":["invoke"],"command":"c"})", std::string(kRequestUnknownType), 6},
      {"title not a text", R"({"type":"pickFolder","title":1})", std::string(kRequestBadTitle), nullptr},
      {"too long", R"({"id":1,"command":"c","args":{"destination":")" + std::string(kMaxRequestBytes, 'x') + "\"}}",
       std::string(kRequestTooLong), nullptr},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.text);
    ASSERT_FALSE(request.has_value()) << c.name;
    EXPECT_TRUE(request.error().message.starts_with(c.message_start)) << c.name << ": " << request.error().message;
    EXPECT_EQ(request.error().id, c.id) << c.name;
  }
}

TEST(RequestMessage, ReadsAFolderRequest) {
  auto request = parse_request(R"({"type":"pickFolder","title":"Eleg\u00ed la carpeta"})");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->type, RequestType::PickFolder);
  EXPECT_EQ(request->title, "Elegí la carpeta");
}

TEST(RequestMessage, EveryRequestIsAnsweredExactlyOnce) {
  struct Case {
    std::string text;
    std::string taken_by;  // "dispatch", "folder" or "" for the host's own answer
    std::string answer;    // the start of the host's own answer
  };
  // The last row is one byte over the limit, the shortest length that is refused for its size; its
  // spaces would otherwise be unreadable JSON.
  const std::vector<Case> cases{
      {R"({"id":1,"command":"known"})", "dispatch", ""},
      {R"({"id":1,"type":"pickFolder","title":"t"})", "folder", ""},
      {R"({"id":2,"command":"unknown_name"})", "", "Command unknown_name not found"},
      {"{", "", std::string(kRequestUnreadable)},
      {R"({"id":3})", "", std::string(kRequestNoCommand)},
      {R"({"type":"reveal"})", "", std::string(kRequestUnknownType)},
      {std::string(kMaxRequestBytes + 1, ' '), "", std::string(kRequestTooLong)},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so the counts below belong to one request. The lambdas hold these by
    // reference, which works because each responder is called before handle_request returns.
    int made = 0;
    std::vector<Answer> answers;
    std::vector<std::string> taken;
    const RequestHandlers handlers{[&](Call call) {
                                     // Declines without calling the responder, which leaves the
                                     // "not found" answer to handle_request.
                                     if (call.command != "known") return false;
                                     taken.push_back("dispatch");
                                     call.respond(Answer{true, "null", {}});
                                     return true;
                                   },
                                   [&](std::string title, Responder respond) {
                                     taken.push_back("folder");
                                     respond(Answer{true, json(title).dump(), {}});
                                   }};
    handle_request(
        c.text,
        [&](const json&) {
          ++made;
          return [&](Answer a) { answers.push_back(std::move(a)); };
        },
        handlers);
    // Cut to 40 characters, as one row is over 4 MiB long.
    EXPECT_EQ(made, 1) << c.text.substr(0, 40);
    // Must stop here on a mismatch: answers[0] is read below.
    ASSERT_EQ(answers.size(), 1u) << c.text.substr(0, 40);
    // Comparing the whole list also catches a second handler, or the same one called twice.
    EXPECT_EQ(taken, c.taken_by.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.taken_by});
    if (c.taken_by.empty()) {
      EXPECT_FALSE(answers[0].ok);
      EXPECT_TRUE(answers[0].error.starts_with(c.answer)) << answers[0].error;
    }
  }
}

TEST(RequestMessage, AnswersAndEventsAreWrittenAsTheDriverWritesThem) {
  // The double braces make the object {"n":1}; single ones would make the array ["n",1].
  const json id = {{"n", 1}};
  EXPECT_EQ(answer_json(Answer{true, R"({"a":1})", {}}), R"({"ok":{"a":1}})");
  // The id comes first and keeps its JSON form, an object here, rather than being turned into a
  // text.
  EXPECT_EQ(answer_json(Answer{false, {}, "DOWNLOAD_API_UNAVAILABLE"}, &id),
            R"({"id":{"n":1},"error":"DOWNLOAD_API_UNAVAILABLE"})");
  EXPECT_EQ(event_json("downloader-transfer-progress", R"({"stage":"preparing"})"),
            R"({"event":"downloader-transfer-progress","payload":{"stage":"preparing"}})");
}

}  // namespace
}  // namespace kestrune::host
