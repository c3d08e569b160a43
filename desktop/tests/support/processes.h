// The fake store and the headless driver as processes of their own, for the
// end-to-end tests and the demo: started with pipes on their standard input
// and output, their standard error in a file, and an environment made of
// exactly what is given.
//
// Every wait takes a deadline. The deadlines only keep a broken run from
// hanging; nothing here measures or depends on how long anything takes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::testing {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadline_in(std::chrono::seconds seconds) { return std::chrono::steady_clock::now() + seconds; }

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The whole environment; none inherits ours.
    std::optional<std::map<std::string, std::string>> environment;
    std::string stderr_path;  // empty: our standard error
  };

  static std::expected<ChildProcess, std::string> start(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // One line to the child's standard input; false when it is closed.
  bool write_line(std::string_view line);
  void close_input();

  // The next line of the child's standard output (without its line feed);
  // none at the end of the output or when the deadline passes first.
  std::optional<std::string> read_line(Deadline deadline);
  bool output_ended() const { return output_ended_; }

  bool signal(int number) const;
  // The exit code, or 128 + the signal that ended it; none when the child is
  // still running at the deadline.
  std::optional<int> wait(Deadline deadline);

 private:
  ChildProcess() = default;
  void reset();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool output_ended_ = false;
  std::optional<int> status_;
};

// The fake-store tool, started with `arguments` and past its first line.
class FakeStoreProcess {
 public:
  static std::expected<FakeStoreProcess, std::string> start(const std::string& binary,
                                                            const std::vector<std::string>& arguments,
                                                            const std::string& stderr_path, Deadline deadline);

  // The tool's first line: port, baseUrl, caCertificate, manifestPublicKey,
  // releaseId, files, objects, totalBytes, connectTo.
  const nlohmann::json& info() const { return info_; }
  // The next line the tool prints after its first (a stall notice).
  std::optional<nlohmann::json> next_notice(Deadline deadline);
  // Asks it to stop (SIGTERM) and waits; true when it ended with code 0.
  bool stop(Deadline deadline);
  ChildProcess& process() { return process_; }

 private:
  FakeStoreProcess(ChildProcess process, nlohmann::json info)
      : process_(std::move(process)), info_(std::move(info)) {}
  ChildProcess process_;
  nlohmann::json info_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_text_file(const std::string& path);

// The sanitizer settings of our own environment, for a child whose
// environment is given in full.
std::map<std::string, std::string> sanitizer_environment();

// What the driver needs to reach a fake store: its environment (data
// directory base, API base URL, manifest key, access token) and its
// options (--trust-ca and one --connect-to per mapping). Sanitizer settings
// of our own environment are handed on.
std::map<std::string, std::string> driver_environment(const nlohmann::json& store_info,
                                                      const std::string& local_app_data);
std::vector<std::string> driver_arguments(const nlohmann::json& store_info);

// The headless driver `kestrune-cmd`: requests in, answers and events out.
class DriverProcess {
 public:
  static std::expected<DriverProcess, std::string> start(const std::string& binary,
                                                         const std::vector<std::string>& arguments,
                                                         std::map<std::string, std::string> environment,
                                                         const std::string& stderr_path);

  // Sends {"id":id,"command":command,"args":args}.
  bool send(const nlohmann::json& id, std::string_view command,
            const nlohmann::json& args = nlohmann::json::object());
  // The next output line, parsed; none at the end of the output, at the
  // deadline, or for a line that is not JSON (kept in bad_lines()).
  std::optional<nlohmann::json> next_line(Deadline deadline);
  // Reads until the answer to `id` arrives; every line read on the way is
  // kept in lines(), in order.
  std::optional<nlohmann::json> answer(const nlohmann::json& id, Deadline deadline);
  // Sends one command and waits for its answer.
  std::optional<nlohmann::json> call(const nlohmann::json& id, std::string_view command, const nlohmann::json& args,
                                     Deadline deadline);

  const std::vector<nlohmann::json>& lines() const { return lines_; }
  // The text of each line of lines(), as the driver wrote it (member order
  // included).
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<std::string>& bad_lines() const { return bad_lines_; }
  ChildProcess& process() { return process_; }
  // Closes the input (the driver then finishes what runs and exits).
  std::optional<int> finish(Deadline deadline);

 private:
  explicit DriverProcess(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> texts_;
  std::vector<std::string> bad_lines_;
};

}  // namespace kestrune::testing
