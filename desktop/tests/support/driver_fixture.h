// The end-to-end tests' fixture: the standalone fake store and headless
// drivers as processes of their own, talking over TLS, with helpers to call
// commands and read what came back. Header-only: it uses GoogleTest, which
// the tools built from the support library do not link.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace kestrune::testing {

inline constexpr auto kDriverPatience = std::chrono::seconds(180);

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Waits until the file at `path` holds `text`.
inline bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
  const auto until = deadline_in(kDriverPatience);
  while (read_file_bytes(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Step {
  std::string stage;
  std::string step;
  bool operator==(const Step&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Step& s) { return out << s.stage << "/" << s.step; }

// The stages and steps of the events among `lines`, runs of download events
// shown once.
inline std::vector<Step> steps_of(const std::vector<nlohmann::json>& lines) {
  std::vector<Step> steps;
  for (const auto& line : lines) {
    if (!line.contains("event")) continue;
    EXPECT_EQ(line["event"], "downloader-transfer-progress");
    Step s{line["payload"]["stage"], line["payload"]["step"]};
    if (steps.empty() || !(steps.back() == s) || s.step != "download") steps.push_back(s);
  }
  return steps;
}

inline std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& lines) {
  std::vector<nlohmann::json> events;
  for (const auto& line : lines) {
    if (line.contains("event")) events.push_back(line["payload"]);
  }
  return events;
}

class DriverFixture : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Starts the store with `args` (its release directory among them) and
  // the files it writes for the tests in the temporary directory.
  void start_store_with(std::vector<std::string> args) {
    const std::vector<std::string> files{"--ca-out",    (tmp / "ca.pem").string(),
                                         "--key-out",   (tmp / "key.pem").string(),
                                         "--stats-out", (tmp / "stats.json").string()};
    args.insert(args.begin(), files.begin(), files.end());
    auto started = FakeStoreProcess::start(binary("fake-store"), args, (tmp / "store.log").string(),
                                           deadline_in(kDriverPatience));
    ASSERT_TRUE(started.has_value()) << started.error();
    store.emplace(std::move(*started));
  }

  // Starts the store on an installed release with an update of its edition
  // and an upgrade to another edition, each written out as a folder under the
  // temporary directory; `seed` picks the store's identifiers.
  using ReleaseFiles = std::map<std::string, std::string>;
  void start_store_on(const ReleaseFiles& base, const ReleaseFiles& update, const ReleaseFiles& upgrade, int seed,
                      const std::vector<std::string>& extra) {
    for (const auto& [name, files] :
         {std::pair{"base", &base}, std::pair{"update", &update}, std::pair{"upgrade", &upgrade}}) {
      for (const auto& [path, bytes] : *files) write_file_bytes(tmp / name / std::filesystem::path(path), bytes);
    }
    std::vector<std::string> args{"--seed",        std::to_string(seed),
                                  "--update-dir",  (tmp / "update").string(),
                                  "--upgrade-dir", (tmp / "upgrade").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((tmp / "base").string());
    start_store_with(std::move(args));
  }

  DriverProcess start_driver() { return start_driver(tmp / "data", driver_log()); }

  // A driver whose file calls are judged as an ordinary account's
  // (support/unprivileged_file_system.h): what another account owns, or a
  // mode denies, is refused to it although the tests run as root.
  DriverProcess start_unprivileged_driver() {
    return start_driver(tmp / "data", driver_log(), "kestrune-cmd-unprivileged");
  }
  // The same, meeting also the obstacles of the file at `obstacles`
  // (support/obstacles_file.h), read again whenever the test rewrites it,
  // with `more_environment` besides (a filter of its system calls, say).
  DriverProcess start_unprivileged_driver(const std::filesystem::path& obstacles,
                                          std::map<std::string, std::string> more_environment = {}) {
    more_environment["KESTRUNE_TEST_OBSTACLES"] = obstacles.string();
    return start_driver(tmp / "data", driver_log(), "kestrune-cmd-unprivileged", more_environment);
  }

  DriverProcess start_driver(const std::filesystem::path& data, const std::filesystem::path& log,
                             const std::string& program = "kestrune-cmd",
                             const std::map<std::string, std::string>& more_environment = {}) {
    auto environment = driver_environment(store->info(), data.string());
    for (const auto& [name, value] : more_environment) environment[name] = value;
    auto driver = DriverProcess::start(binary(program), driver_arguments(store->info()), std::move(environment),
                                       log.string());
    if (!driver) throw std::runtime_error(driver.error());
    return std::move(*driver);
  }

  // Sends one line to the store's standard input and waits for its reply.
  void control_store(const std::string& line) {
    ASSERT_TRUE(store->process().write_line(line));
    const auto reply = store->next_notice(deadline_in(kDriverPatience));
    ASSERT_TRUE(reply.has_value() && reply->value("done", "") == line) << line;
  }

  // Stops the store and reads what it recorded.
  json stop_store() {
    EXPECT_TRUE(store->stop(deadline_in(kDriverPatience)));
    return json::parse(read_file_bytes(tmp / "stats.json"));
  }

  static std::string binary(const std::string& name) { return std::string(KESTRUNE_BINARY_DIR) + "/" + name; }
  std::filesystem::path driver_log() const { return tmp / "driver.log"; }

  json call(DriverProcess& driver, std::string_view command, json args = json::object()) {
    const int id = ++next_id;
    auto answer = driver.call(id, command, args, deadline_in(kDriverPatience));
    EXPECT_TRUE(answer.has_value()) << command << " was not answered; driver log:\n"
                                    << read_file_bytes(driver_log());
    return answer.value_or(json{{"error", "no answer"}});
  }

  // Checks for an update ("update") or an upgrade ("upgrade") and prepares
  // it, expecting each to go through; the session the check names.
  std::string prepare(DriverProcess& driver, const std::string& kind) {
    const json checked = call(driver, "downloader_check_" + kind);
    EXPECT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
    const json prepared = call(driver, "downloader_prepare_" + kind);
    EXPECT_EQ(prepared["ok"]["status"], "PREPARED_LOCAL") << prepared.dump();
    return checked["ok"].value("sessionId", "");
  }

  // The saved installation's record as the driver answers it.
  json state(DriverProcess& driver) { return call(driver, "downloader_installation_state")["ok"]; }

  // Calls the command and returns its answer and the lines that came with it.
  std::pair<json, std::vector<json>> call_with_events(DriverProcess& driver, std::string_view command,
                                                      json args = json::object()) {
    const std::size_t before = driver.lines().size();
    json answer = call(driver, command, std::move(args));
    std::vector<json> lines(driver.lines().begin() + static_cast<std::ptrdiff_t>(before), driver.lines().end());
    return {answer, lines};
  }

  TempDir tmp;
  std::optional<FakeStoreProcess> store;
  int next_id = 0;
};

}  // namespace kestrune::testing
