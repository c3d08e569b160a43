// kestrune-cmd-unprivileged: the headless driver, whose every file call is
// judged as the system judges an ordinary account
// (support/unprivileged_file_system.h). The end-to-end tests run as root;
// with this driver, what another account owns or a mode denies refuses the
// program what it would refuse a user. The obstacles file named by
// KESTRUNE_TEST_OBSTACLES, when set, adds what the system would raise but
// the tests cannot make (flags, mounts, a filtered call, another program's
// writes). With KESTRUNE_TEST_FILTERED_CALLS set, the calls it names are
// answered by a real filter of system calls (support/call_filter.h:
// "statx:EPERM", say), in force from the first instruction of main, so
// that start-up meets the sandbox too; a value it cannot take ends the
// driver with a message on standard error. It takes the driver's options.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/headless_driver.h"
#include "support/call_filter.h"
#include "support/unprivileged_file_system.h"

namespace {

std::unique_ptr<kestrune::testing::UnprivilegedFileSystem> account_files() {
  const char* obstacles = std::getenv(kestrune::testing::kObstaclesVariable);
  if (obstacles == nullptr || *obstacles == '\0')
    return std::make_unique<kestrune::testing::UnprivilegedFileSystem>();
  return std::make_unique<kestrune::testing::UnprivilegedFileSystem>(std::string(obstacles));
}

class UnprivilegedEnv final : public kestrune::platform::EnvWrapper {
 public:
  UnprivilegedEnv() : EnvWrapper(kestrune::platform::system_env()), files_(account_files()) {}
  kestrune::platform::FileSystem& files() override { return *files_; }

 private:
  std::unique_ptr<kestrune::testing::UnprivilegedFileSystem> files_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* calls = std::getenv(kestrune::testing::kFilteredCallsVariable); calls != nullptr) {
    if (auto filtered = kestrune::testing::filter_calls(calls); !filtered) {
      std::fprintf(stderr, "kestrune-cmd-unprivileged: %s\n", filtered.error().c_str());
      return 2;
    }
  }
  return kestrune::lib::run_headless_driver(argc, argv, "kestrune-cmd-unprivileged",
                                            std::make_shared<UnprivilegedEnv>());
}
