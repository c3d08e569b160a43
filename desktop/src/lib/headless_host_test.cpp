/*
 * Feeds scripted input through a real headless host and compares the JSON lines it writes. The
 * echo command answers inside `dispatch`, on the loop's own thread, so answers are queued in input
 * order and can be compared by index. The one scenario mixes good, oversized, blank, unparsable
 * and unknown-command lines to show that a bad line costs one error answer and later requests are
 * still served.
 */
#include "lib/headless_host.h"

#include <gtest/gtest.h>

#include <istream>
#include <sstream>

#include "lib/request_message.h"
#include "support/scripted_input.h"

namespace kestrune::lib {
namespace {

using nlohmann::json;

// Runs the input through a headless host whose one command, "echo",
// answers with its arguments; returns the output lines.
std::vector<json> run(testing::ScriptedInput& input) {
  std::istream in(&input);
  std::ostringstream out;
  std::ostringstream err;
  {
    // The inner scope ends with the host's destructor, which joins the writer thread, so `out` is
    // no longer being written when it is read below.
    HeadlessHost host(in, out, err);
    const int code = host.run_event_loop([]() -> std::expected<void, std::string> { return {}; },
                                         [](host::Call call) {
                                           if (call.command != "echo") return false;
                                           call.respond(host::Answer{true, call.args.dump(), {}});
                                           return true;
                                         });
    EXPECT_EQ(code, 0);
  }
  std::vector<json> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(HeadlessHost, OverlongAndBadLinesAreAnsweredOnceAndServingGoesOn) {
  const std::string too_long(host::kRequestTooLong);
  // A request exactly at the limit is read; one byte more is not.
  const std::string head = R"({"id":"at-limit","command":"echo","args":{"v":")";
  // The 3 is the length of the closing `"}}`, so head, filler and closing add up to exactly
  // `kMaxRequestBytes`.
  const std::string at_limit = head + std::string(host::kMaxRequestBytes - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(at_limit.size(), host::kMaxRequestBytes);

  testing::ScriptedInput input;
  input
      .text(R"({"id":1,"command":"echo","args":{"v":1}})"
            "\n")
      .repeated('x', 64u << 20)  // 64 MiB without a line end, then one
      .text("\n")
      .text(R"({"id":2,"command":"echo","args":{"v":2}})"
            "\n")
      .text(at_limit + "\n")
      .text(at_limit.substr(0, at_limit.size() - 2) + "x\"}}\n")
      .text("\n  \r\n")  // blank lines are skipped
      .text(R"({"id":3,"command":"nope"})"
            "\n")
      .text("not json\n")
      .repeated('[', 100'000)
      .text("\n")
      .text(R"({"id":4,"command":"echo","args":{"v":4}})");  // no line end at the end
  const auto lines = run(input);

  std::vector<json> expected{
      {{"id", 1}, {"ok", {{"v", 1}}}},
      {{"id", nullptr}, {"error", too_long}},
      {{"id", 2}, {"ok", {{"v", 2}}}},
      {{"id", "at-limit"}, {"ok", {{"v", std::string(host::kMaxRequestBytes - head.size() - 3, 'x')}}}},
      {{"id", nullptr}, {"error", too_long}},
      {{"id", 3}, {"error", "Command nope not found"}},
  };
  // The three extra lines are the two unparsable inputs and the final call; blank lines add
  // nothing.
  ASSERT_EQ(lines.size(), expected.size() + 3);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  // Matched by prefix only, so the rest of the error text is free to vary.
  for (std::size_t i = expected.size(); i < expected.size() + 2; ++i) {
    EXPECT_EQ(lines[i]["id"], nullptr);
    EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with(host::kRequestUnreadable)) << lines[i];
  }
  // The last request has no line end, so this also covers a line finished by the end of the input.
  EXPECT_EQ(lines.back(), (json{{"id", 4}, {"ok", {{"v", 4}}}}));
}

}  // namespace
}  // namespace kestrune::lib
