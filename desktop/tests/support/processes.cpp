/*
 * Runs programs as children over pipes and speaks a line-based JSON protocol with them.
 * ChildProcess owns the process id and both pipe ends, and cuts the output into lines through a
 * buffer. The fake store and driver classes each hold one and add JSON parsing on top. The fake
 * store is started first, because the JSON object it prints supplies the driver's environment and
 * arguments. Calls that read or wait take an absolute deadline, so a single one can be passed
 * through several steps.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_store.h"

namespace kestrune::testing {
namespace {

std::string error_text(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// Turns a deadline into a timeout for poll, between 0 and 1000. With 2500 ms left it gives 1000,
// so the caller has to check the clock and poll again; the cap also keeps the value within an int.
int milliseconds_until(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that did not open inserts nothing, so the result is empty without a separate check.
  s << in.rdbuf();
  return s.str();
}

// ------------------------------------------------------------ ChildProcess

std::expected<ChildProcess, std::string> ChildProcess::start(const Options& options) {
  if (options.argv.empty()) return std::unexpected(std::string("no program"));
  int input[2];
  int output[2];
  // Close-on-exec keeps our ends out of this child and of others started later. A stray copy of
  // the write end would keep the child from seeing the end of its input after close_input().
  if (pipe2(input, O_CLOEXEC) != 0) return std::unexpected(error_text("pipe", errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may change errno.
    const int code = errno;
    close(input[0]);
    close(input[1]);
    return std::unexpected(error_text("pipe", code));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps just descriptors 0 and 1 of the
  // pipes.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  if (!options.stderr_path.empty()) {
    // Opened in append mode, so output already in the file is kept.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // The child starts with the default SIGPIPE, whatever we ignore.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A signal mask is inherited, so signals blocked in our thread would stay blocked in the child,
  // SIGTERM among them. An empty mask prevents that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the two sets given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.environment) {
    // All strings are in place before any pointer is taken: a later push_back could move them and
    // leave the pointers dangling.
    for (const auto& [name, value] : *options.environment) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                             options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Our copies of the child's ends have to go. While we held output[1], reading would never reach
  // the end of the output, even after the child exited.
  close(input[0]);
  close(output[1]);
  // The error is in rc, not in errno. No child exists in this case, so only our two pipe ends are
  // left to close.
  if (rc != 0) {
    close(input[1]);
    close(output[0]);
    return std::unexpected(error_text("cannot start " + options.argv[0], rc));
  }
  // A child that is gone must not take us with it when we write to it.
  ::signal(SIGPIPE, SIG_IGN);
  // The object is filled only once the child runs, so its destructor never has a half-started
  // process to deal with.
  ChildProcess child;
  child.pid_ = pid;
  child.input_ = input[1];
  child.output_ = output[0];
  return child;
}

// The members start out as -1 and empty, so the reset() inside the assignment finds nothing to
// kill or close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child this object already holds is killed and reaped before the new one is taken over.
    reset();
    // The other object is left with -1 everywhere, so its destructor neither kills the child nor
    // closes the descriptors that now belong here.
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    buffer_ = std::move(other.buffer_);
    output_ended_ = other.output_ended_;
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  // A status means the child was already reaped, and the system may have given its id to another
  // process, which must not be killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaping after the kill keeps a zombie from staying behind; only an interrupted wait is
    // repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  pid_ = -1;
  input_ = -1;
  output_ = -1;
  status_.reset();
}

bool ChildProcess::write_line(std::string_view line) {
  if (input_ < 0) return false;
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  // write may accept only part of the text, so the loop goes on with the rest. If the child has
  // closed its input, the ignored SIGPIPE turns this into an error and the result is false.
  while (!rest.empty()) {
    const ssize_t n = ::write(input_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() {
  if (input_ >= 0) close(input_);
  // Marks the input as closed, so a second call does nothing and write_line() returns false from
  // then on.
  input_ = -1;
}

// One read may bring several lines or part of one. From "a\nb\nc" the first call returns a, the
// next returns b without reading, and c stays buffered until its line feed arrives. Buffered lines
// are handed out even after the deadline or the end of the output.
std::optional<std::string> ChildProcess::read_line(Deadline deadline) {
  for (;;) {
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (output_ended_ || output_ < 0) return std::nullopt;
    pollfd ready{output_, POLLIN, 0};
    const int waited = ::poll(&ready, 1, milliseconds_until(deadline));
    if (waited < 0 && errno == EINTR) continue;
    // A timeout may only be the one-second cap of milliseconds_until(), so the clock decides
    // whether to give up.
    if (waited == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that every write end is closed. A read error is treated as the end as well,
    // and the next pass returns none.
    if (n <= 0) {
      output_ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// False once wait() has collected the child, since its id may then belong to another process.
bool ChildProcess::signal(int number) const { return pid_ > 0 && !status_ && ::kill(pid_, number) == 0; }

// waitpid has no timeout, so the child is polled every 5 ms. The status is kept, because a child
// can be reaped only once; later calls return the same value.
std::optional<int> ChildProcess::wait(Deadline deadline) {
  while (pid_ > 0 && !status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell's convention: a child ended by SIGKILL (9) gives 137, one ended by
      // SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    // Checked after waitpid, so even a deadline already past collects a child that has ended.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// -------------------------------------------------------- FakeStoreProcess

std::expected<FakeStoreProcess, std::string> FakeStoreProcess::start(const std::string& binary,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::string& stderr_path,
                                                                     Deadline deadline) {
  ChildProcess::Options options;
  options.argv.push_back(binary);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.stderr_path = stderr_path;
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected(child.error());
  // Waiting for the first line also waits for the store to be ready to describe itself. On each
  // failure from here on, the local child is destroyed, which kills and reaps the process.
  auto line = child->read_line(deadline);
  if (!line) return std::unexpected(std::string("the fake store printed nothing (see ") + stderr_path + ")");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the check below.
  auto info = nlohmann::json::parse(*line, nullptr, false);
  if (!info.is_object() || !info.contains("connectTo")) {
    return std::unexpected("the fake store printed " + *line);
  }
  return FakeStoreProcess(std::move(*child), std::move(info));
}

// None stands for a deadline, the end of the output or a line that is not JSON; the caller cannot
// tell them apart from the result.
std::optional<nlohmann::json> FakeStoreProcess::next_notice(Deadline deadline) {
  auto line = process_.read_line(deadline);
  if (!line) return std::nullopt;
  auto notice = nlohmann::json::parse(*line, nullptr, false);
  if (notice.is_discarded()) return std::nullopt;
  return notice;
}

bool FakeStoreProcess::stop(Deadline deadline) {
  // The result is not needed: if the tool has already ended, wait() still supplies its status. The
  // tool has to handle SIGTERM and exit with 0, since death by the signal counts as 143.
  process_.signal(SIGTERM);
  const auto status = process_.wait(deadline);
  return status && *status == 0;
}

// ------------------------------------------------------------------ driver

std::map<std::string, std::string> sanitizer_environment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is not set is left out, rather than handed on as an empty one.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::map<std::string, std::string> driver_environment(const nlohmann::json& store_info,
                                                      const std::string& local_app_data) {
  // This map becomes the child's whole environment, so whatever the driver needs from ours has to
  // be copied in by name, as PATH is below.
  std::map<std::string, std::string> env = sanitizer_environment();
  env["LOCALAPPDATA"] = local_app_data;
  env["KESTRUNE_API_BASE_URL"] = store_info.value("baseUrl", "");
  // The store's info holds the path of the key file, while the variable carries the file's
  // content.
  env["KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY"] = read_text_file(store_info.value("manifestPublicKey", ""));
  env["KESTRUNE_ACCESS_TOKEN"] = std::string(FakeStore::kDefaultToken);
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

std::vector<std::string> driver_arguments(const nlohmann::json& store_info) {
  std::vector<std::string> args{"--trust-ca", store_info.value("caCertificate", "")};
  // Each mapping gets its own option, so two mappings make six arguments in all. at() throws when
  // connectTo is missing; FakeStoreProcess::start() has already checked that it is there.
  for (const auto& mapping : store_info.at("connectTo")) {
    args.push_back("--connect-to");
    args.push_back(mapping.get<std::string>());
  }
  return args;
}

std::expected<DriverProcess, std::string> DriverProcess::start(const std::string& binary,
                                                               const std::vector<std::string>& arguments,
                                                               std::map<std::string, std::string> environment,
                                                               const std::string& stderr_path) {
  ChildProcess::Options options;
  options.argv.push_back(binary);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  // Set even when the map is empty, so the driver does not fall back to our environment.
  options.environment = std::move(environment);
  options.stderr_path = stderr_path;
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected(child.error());
  return DriverProcess(std::move(*child));
}

bool DriverProcess::send(const nlohmann::json& id, std::string_view command, const nlohmann::json& args) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = id;
  request["command"] = std::string(command);
  request["args"] = args;
  // dump() without an indent writes a single line and escapes line feeds inside strings, so one
  // request is exactly one line.
  return process_.write_line(request.dump());
}

std::optional<nlohmann::json> DriverProcess::next_line(Deadline deadline) {
  auto line = process_.read_line(deadline);
  if (!line) return std::nullopt;
  auto parsed = nlohmann::json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) {
    // Kept apart, so that lines_ and texts_ stay in step: the same index refers to the same output
    // line in both.
    bad_lines_.push_back(*line);
    return std::nullopt;
  }
  lines_.push_back(parsed);
  // The raw text is stored as well, because parsing into nlohmann::json sorts the members of an
  // object by name.
  texts_.push_back(std::move(*line));
  return parsed;
}

std::optional<nlohmann::json> DriverProcess::answer(const nlohmann::json& id, Deadline deadline) {
  auto is_answer = [&](const nlohmann::json& line) {
    return line.is_object() && line.contains("id") && line["id"] == id;
  };
  // The answer may have been read already while waiting for another id. Lines are not removed, so
  // a reused id would find the earlier answer; ids have to be unique within a driver's run.
  for (const auto& line : lines_) {
    if (is_answer(line)) return line;
  }
  for (;;) {
    auto line = next_line(deadline);
    if (!line) {
      // next_line() also returns none for a bad line, so only the end of the output or the
      // deadline stops the search.
      if (process_.output_ended() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      continue;  // a line that was not JSON
    }
    if (is_answer(*line)) return line;
  }
}

std::optional<nlohmann::json> DriverProcess::call(const nlohmann::json& id, std::string_view command,
                                                  const nlohmann::json& args, Deadline deadline) {
  // When the request could not be written, no answer will come, so it returns without waiting for
  // the deadline.
  if (!send(id, command, args)) return std::nullopt;
  return answer(id, deadline);
}

std::optional<int> DriverProcess::finish(Deadline deadline) {
  process_.close_input();
  // The output is drained before the wait: a driver blocked on a full pipe could not exit. The
  // second condition carries the loop past lines that are not JSON.
  while (next_line(deadline) || (!process_.output_ended() && std::chrono::steady_clock::now() < deadline)) {
  }
  return process_.wait(deadline);
}

}  // namespace kestrune::testing
