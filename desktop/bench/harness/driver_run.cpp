/*
 * Sends one JSON request to a new driver process and sorts its output lines, as they arrive, into
 * progress events and the answer. Each event's arrival time goes to a PhaseClock, which turns the
 * marks into consecutive phases once the process has ended. expect_ok then checks the answer, and
 * time_text puts the phases into words.
 */
#include "harness/driver_run.h"

#include <cstdio>
#include <stdexcept>

#include "harness/bench_programs.h"
#include "support/processes.h"

namespace kestrune::bench {
namespace {

// The value of `"key":"value"` in a line the driver wrote, without parsing
// the whole line (a download sends thousands of events).
std::string_view text_member(std::string_view line, std::string_view key) {
  // Gives the text between the quotes as it stands, escapes not decoded: for key "step",
  // `"step":"authorize"` yields authorize. A missing key yields an empty view. The view points
  // into `line`, so it must be copied to outlive the sink's call.
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + pattern.size();
  const std::size_t end = line.find('"', begin);
  return end == std::string_view::npos ? std::string_view{} : line.substr(begin, end - begin);
}

// Builds the phases from each step's first event.
class PhaseClock {
 public:
  void event(double at, std::string_view stage, std::string_view step) {
    std::string name = std::string(stage) + "/" + std::string(step);
    // Repeated events of the current step only lengthen it. A step that comes back after another
    // one gets a new mark, so one name can stand in several phases.
    if (!marks_.empty() && marks_.back().first == name) return;
    if (marks_.empty()) marks_.emplace_back("start-up", 0.0);
    marks_.emplace_back(std::move(name), at);
  }
  // Adds the closing marks to marks_, so it may be called only once for a run.
  std::vector<Phase> phases(double answered, double ended) {
    if (marks_.empty()) marks_.emplace_back("start-up and command", 0.0);
    marks_.emplace_back("answer", answered);
    marks_.emplace_back("exit", ended);
    std::vector<Phase> out;
    // A phase lasts from its mark to the next. Marks start-up 0, a/b 0.2, answer 1.0 and exit 1.1
    // give 0.2, 0.8 and 0.1 s; the last mark only ends the one before it, and that one is renamed
    // below. There are at least three marks here, so `out` is not empty.
    for (std::size_t i = 0; i + 1 < marks_.size(); ++i) {
      out.push_back({marks_[i].first, marks_[i + 1].second - marks_[i].second});
    }
    out.back().name = "after the answer";
    return out;
  }

 private:
  std::vector<std::pair<std::string, double>> marks_;
};

}  // namespace

DriverSetup driver_setup(const nlohmann::json& store_info, const std::string& data_dir,
                         const std::string& log_path) {
  return DriverSetup{program_path("kestrune-cmd"), testing::driver_arguments(store_info),
                     testing::driver_environment(store_info, data_dir), log_path};
}

CommandRun run_command(const DriverSetup& setup, std::string_view command, const nlohmann::json& args) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = 1;
  request["command"] = std::string(command);
  request["args"] = args;
  ProcessSpec spec;
  spec.argv.push_back(setup.binary);
  spec.argv.insert(spec.argv.end(), setup.arguments.begin(), setup.arguments.end());
  spec.environment = setup.environment;
  spec.input = request.dump() + "\n";
  spec.error_path = setup.log_path;

  CommandRun run;
  PhaseClock clock;
  double answered = 0;
  run.process = run_process(spec, [&](double at, std::string_view line, bool whole) {
    // Lines are told apart by their first bytes alone, so "event" or "id" has to be the first key
    // the driver writes.
    if (line.starts_with("{\"event\"")) {
      ++run.events;
      clock.event(at, text_member(line, "stage"), text_member(line, "step"));
      return;
    }
    if (!line.starts_with("{\"id\":1,")) return;
    answered = at;
    if (whole) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is no
      // object and which expect_ok then refuses.
      run.answer = nlohmann::json::parse(line, nullptr, false);
      if (run.answer.is_object()) run.answer.erase("id");
    } else {
      // A long answer (a resolution of many files) is only told ok or not.
      const bool ok = line.starts_with("{\"id\":1,\"ok\":");
      run.answer = {{ok ? "ok" : "error", "(an answer longer than " + std::to_string(kLineKept) + " bytes)"}};
    }
  });
  run.phases = clock.phases(answered, run.process.seconds);
  return run;
}

std::string time_text(const CommandRun& run) {
  char figures[64];
  std::snprintf(figures, sizeof figures, "%.2f wall, %.2f CPU:", run.process.seconds, run.process.cpu_seconds);
  std::string out = figures;
  for (const auto& p : run.phases) {
    char figure[32];
    std::snprintf(figure, sizeof figure, " %.2f", p.seconds);
    out += (&p == &run.phases.front() ? " " : ", ") + p.name + figure;
  }
  return out;
}

// The reference points into `run`, which must outlive it. Only the presence of "ok" is tested, not
// its value.
const nlohmann::json& expect_ok(const CommandRun& run, std::string_view command, const DriverSetup& setup) {
  if (!run.answer.is_object() || !run.answer.contains("ok")) {
    throw std::runtime_error(std::string(command) + " answered " + run.answer.dump() + " (exit " +
                             std::to_string(run.process.status) + "; see " + setup.log_path + ")");
  }
  return run.answer["ok"];
}

}  // namespace kestrune::bench
