/*
 * Starts a child with posix_spawnp, feeds its standard input, hands over its output line by line
 * and collects its resource usage with wait4. The order matters: the input is written and closed
 * first, then the output is read to its end, and only then is the child waited for. Waiting
 * earlier could hang on a child blocked by a full output pipe.
 */
#include "harness/measured_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "file_bench_options.h"

extern char** environ;

namespace kestrune::bench {
namespace {

double cpu_of(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the pipe to its end, handing over each line as it ends, no more
// than its first kLineKept bytes kept.
void read_lines(int fd, Clock::time_point start, const LineSink& on_line) {
  std::string line;
  bool cut = false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Lines that arrive in one read share one time.
    const double at = seconds_since(start);
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    for (std::size_t end = rest.find('\n');; end = rest.find('\n')) {
      const std::string_view part = rest.substr(0, end);
      // `line` never grows past kLineKept, so this cannot wrap below zero. With 65,000 bytes held
      // and a part of 1,000, room is 536: those bytes are kept and the line is marked cut.
      const std::size_t room = kLineKept - line.size();
      line.append(part.substr(0, room));
      cut = cut || part.size() > room;
      // A part without a newline stays in `line`, and the next read continues it.
      if (end == std::string_view::npos) break;
      if (on_line) on_line(at, line, !cut);
      line.clear();
      cut = false;
      rest.remove_prefix(end + 1);
    }
  }
  // Output that ends without a newline still delivers its last line.
  if ((!line.empty() || cut) && on_line) on_line(seconds_since(start), line, !cut);
}

}  // namespace

ProcessRun run_process(const ProcessSpec& spec, const LineSink& on_line) {
  if (spec.argv.empty()) throw std::invalid_argument("run_process: no program");
  // A request line fits a pipe's buffer: it is written before the child reads.
  if (spec.input.size() >= 65536) throw std::invalid_argument("run_process: input too long");
  ::signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the pipe's other ends: holding the write end of
  // its own input, it would not see that input end. The copies made by dup2 stay open.
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const bool piped = spec.output_path.empty();
  if (piped && pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spec.error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so the child gets SIGPIPE's default action back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) env_text.push_back(name + "=" + value);
    // Pointers are taken only once env_text is complete, since its growth would move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  ProcessRun run;
  // Taken before the spawn, so starting the process counts in its wall time.
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(),
                                   spec.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  // While the parent held this write end, read_lines would not reach the end of the output.
  if (piped) ::close(output[1]);
  if (spawned == 0 && !spec.input.empty()) {
    // A child that has already closed its input makes this fail with EPIPE, which is ignored; the
    // exit status tells the outcome.
    [[maybe_unused]] const ssize_t written = ::write(input[1], spec.input.data(), spec.input.size());
  }
  ::close(input[1]);
  if (piped) {
    if (spawned == 0) read_lines(output[0], start, on_line);
    ::close(output[0]);
  }
  // No child exists to wait for, so the measures stay zero.
  if (spawned != 0) {
    run.status = 127;
    return run;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = seconds_since(start);
  run.cpu_seconds = cpu_of(usage);
  // Linux gives ru_maxrss in KiB.
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Exit code 3 stays 3; an end by SIGKILL (9) becomes 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

ProcessRun run_quietly(std::vector<std::string> argv, const std::string& log) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.error_path = log;
  spec.output_path = "/dev/null";
  return run_process(spec);
}

double own_peak_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace kestrune::bench
