/*
 * Drives a command table end to end: JSON request lines go in through the headless host, and the
 * tests read the JSON lines that come out. Bodies with fixed outcomes cover name matching,
 * arguments, errors, exceptions and event order, while the real table answers for the installation
 * state. Every run builds a fresh host and table, but the runs of one harness share a runtime and
 * its database, so the second sees what was saved after the first.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "lib/headless_host.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::lib {
namespace {

// Runs JSON request lines through the headless host and a command table,
// and returns the output lines by id (events under "event:<n>").
struct Harness {
  // Declared first so that it is destroyed last: the harness lets go of the runtime, and the
  // database opened in this folder, before the folder object goes.
  testing::TempDir tmp;
  std::shared_ptr<DownloaderRuntime> runtime = std::make_shared<DownloaderRuntime>();

  Harness() {
    runtime->state = std::make_shared<RuntimeState>();
    runtime->state->store = std::move(*local_state::LocalStateStore::open_state_db(tmp.str()));
  }

  std::vector<nlohmann::json> run(std::vector<CommandSpec> specs, const std::string& input,
                                  int* exit_code = nullptr) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    int code = 0;
    {
      // The inner scope ends both objects before the output is read, the table first, since it
      // holds a reference to the host.
      HeadlessHost host(in, out, err);
      CommandTable table(host, std::move(specs));
      code = host.run_event_loop(
          [&]() -> std::expected<void, std::string> {
            table.set_runtime(runtime);
            return {};
          },
          [&](host::Call call) { return table.invoke_handler(call); });
    }
    if (exit_code) *exit_code = code;
    std::vector<nlohmann::json> lines;
    std::istringstream text(out.str());
    // A line that is not exactly one JSON value throws here and fails the test, so two answers run
    // together on a line are caught.
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
};

// Bodies run on worker threads, so answers are looked up by id and not by position. With no match
// the result is a null value, on which ["ok"] gives null again: a comparison with a text then
// fails instead of crashing.
nlohmann::json by_id(const std::vector<nlohmann::json>& lines, int id) {
  for (const auto& l : lines) {
    // The contains test has to come first: [] with a missing key on a const object is undefined in
    // nlohmann json.
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

// One body for each outcome a wrapper has to handle: a fixed result, an echoed argument, an error,
// an exception and a run of events. A result is JSON text, so a string brings its own quotes.
std::vector<CommandSpec> test_specs() {
  return {
      {"downloader_check_update", "",
       [](const CommandContext&, std::string) -> CommandResult { return "\"check\""; }},
      {"downloader_apply_update", "sessionId",
       [](const CommandContext&, std::string s) -> CommandResult { return nlohmann::json(s).dump(); }},
      {"downloader_prepare_update", "",
       [](const CommandContext&, std::string) -> CommandResult {
         return std::unexpected(CommandError::UpdateNotAvailable);
       }},
      {"downloader_rollback_update", "",
       [](const CommandContext&, std::string) -> CommandResult { throw std::runtime_error("boom"); }},
      {"downloader_start_download", "",
       [](const CommandContext& c, std::string) -> CommandResult {
         for (int i = 0; i < 50; ++i) (void)c.host->emit("downloader-transfer-progress", std::to_string(i));
         return "\"done\"";
       }},
  };
}

TEST(CommandTable, MatchesExactNamesOnlyAndAnswersEveryCallOnce) {
  Harness h;
  const std::string input =
      R"({"id":1,"command":"downloader_check_update"})"
      "\n"
      R"({"id":2,"command":"downloader_apply_update","args":{"sessionId":"s-1","extra":true}})"
      "\n"
      R"({"id":3,"command":"Downloader_check_update"})"
      "\n"
      R"({"id":4,"command":"downloader_check_update "})"
      "\n"
      R"({"id":5,"command":"downloader_"})"
      "\n"
      R"({"id":6,"command":"downloader_prepare_update"})"
      "\n"
      R"({"id":7,"command":"downloader_rollback_update"})"
      "\n"
      R"({"id":8,"command":"downloader_rollback_update"})"
      "\n";
  int code = -1;
  const auto lines = h.run(test_specs(), input, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(by_id(lines, 1)["ok"], "check");
  EXPECT_EQ(by_id(lines, 2)["ok"], "s-1");
  EXPECT_EQ(by_id(lines, 3)["error"], "Command Downloader_check_update not found");
  // The trailing space is part of the name and is echoed back, hence the two spaces before "not
  // found".
  EXPECT_EQ(by_id(lines, 4)["error"], "Command downloader_check_update  not found");
  EXPECT_EQ(by_id(lines, 5)["error"], "Command downloader_ not found");
  EXPECT_EQ(by_id(lines, 6)["error"], "UPDATE_NOT_AVAILABLE");
  // A body that ends abnormally answers RUNTIME_UNAVAILABLE, and the next
  // call of the same command runs normally.
  EXPECT_EQ(by_id(lines, 7)["error"], "DOWNLOADER_RUNTIME_UNAVAILABLE");
  EXPECT_EQ(by_id(lines, 8)["error"], "DOWNLOADER_RUNTIME_UNAVAILABLE");
}

TEST(CommandTable, ArgumentsAreTakenByKeyAsTextOrRejectedWithTheArgumentMessage) {
  Harness h;
  const std::string input = R"({"id":1,"command":"downloader_apply_update","args":{}})"
                            "\n"
                            R"({"id":2,"command":"downloader_apply_update","args":{"sessionId":null}})"
                            "\n"
                            R"({"id":3,"command":"downloader_apply_update","args":{"sessionId":5}})"
                            "\n"
                            R"({"id":4,"command":"downloader_apply_update","args":{"sessionId":""}})"
                            "\n"
                            R"({"id":5,"command":"downloader_apply_update","args":{"SessionId":"x"}})"
                            "\n";
  const auto lines = h.run(test_specs(), input);
  const std::string prefix = "invalid args `sessionId` for command `downloader_apply_update`: ";
  EXPECT_EQ(by_id(lines, 1)["error"], prefix + "command downloader_apply_update missing required key sessionId");
  EXPECT_EQ(by_id(lines, 2)["error"], prefix + "invalid type: null, expected a string");
  EXPECT_EQ(by_id(lines, 3)["error"], prefix + "invalid type: integer `5`, expected a string");
  // An empty text is still a text: it passes the argument check and the body echoes it.
  EXPECT_EQ(by_id(lines, 4)["ok"], "");
  // The key is matched by case as well, so SessionId does not stand in for sessionId.
  EXPECT_EQ(by_id(lines, 5)["error"], prefix + "command downloader_apply_update missing required key sessionId");
}

TEST(CommandTable, EventsOfACommandLeaveBeforeItsAnswer) {
  Harness h;
  const auto lines = h.run(test_specs(), R"({"id":1,"command":"downloader_start_download"})"
                                         "\n");
  // Fifty events and one answer. The size is asserted, not just expected, because the loop below
  // indexes up to 49.
  ASSERT_EQ(lines.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)]["payload"], i);
  EXPECT_EQ(lines.back()["ok"], "done");
}

TEST(CommandTable, InstallationStateIsNullUntilARecordIsSaved) {
  Harness h;
  const std::string ask = R"({"id":1,"command":"downloader_installation_state"})"
                          "\n";
  EXPECT_TRUE(by_id(h.run(downloader_commands(), ask), 1)["ok"].is_null());
  local_state::DownloadInstallationState record{
      "7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", "2f1e8c1a-5b7d-4c3e-9a2b-1c0d9e8f7a6b",
      testing::digest(std::string(64, 'b')), "/games/k", local_state::DownloadInstallationStatus::INSTALLED_LOCAL};
  ASSERT_TRUE(save_download_state(*h.runtime->state, record));
  const auto answer = by_id(h.run(downloader_commands(), ask), 1)["ok"];
  // Compared as parsed values, so spacing and key order do not matter.
  EXPECT_EQ(answer, nlohmann::json::parse(local_state::serialize_download_state(record)));
}

TEST(CommandTable, MalformedRequestLinesAreAnsweredNotFatal) {
  Harness h;
  const auto lines = h.run(test_specs(), "not json\n{\"id\":9}\n\n");
  // Three lines go in and two come out, as the blank one gets no answer. "not json" has no id to
  // give back, so its answer carries null, while {"id":9} lacks a command but keeps its id.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["id"].is_null());
  EXPECT_EQ(lines[1]["id"], 9);
}

}  // namespace
}  // namespace kestrune::lib
