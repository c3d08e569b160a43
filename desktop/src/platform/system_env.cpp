#include "platform/diagnostic_line.h"
#include "platform/env.h"
#include "platform/environment.h"
#include "platform/user_temp_directory.h"

namespace kestrune::platform {
namespace {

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
