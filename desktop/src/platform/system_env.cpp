#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "platform/environment.h"
#include "platform/user_temp_directory.h"

namespace kestrune::platform {
namespace {

// The line and a line end in one write, so that the lines of concurrent
// writers never interleave within a line.
void write_stderr_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing else to do with a diagnostic that cannot be written
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

class SystemEnv final : public Env {
 public:
  FileSystem& files() override { return posix_file_system(); }
  const VolumeProbe& volumes() override { return probe_; }
  const Clock& clock() override { return system_clock(); }
  std::unique_ptr<Sleeper> new_sleeper() override { return std::make_unique<SystemSleeper>(); }
  void diagnostic(std::string_view line) override { write_stderr_line(line); }
  std::optional<std::string> user_temp_directory() override {
    return platform::user_temp_directory(process_environment());
  }

 private:
  const SystemVolumeProbe probe_;
};

}  // namespace

Env& system_env() {
  static auto* env = new SystemEnv;  // never destroyed: detached threads may still use it
  return *env;
}

}  // namespace kestrune::platform
