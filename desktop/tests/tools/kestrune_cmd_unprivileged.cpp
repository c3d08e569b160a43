// kestrune-cmd-unprivileged: the headless driver, whose every file call is
// judged as the system judges an ordinary account
// (support/unprivileged_file_system.h). The end-to-end tests run as root;
// with this driver, what another account owns or a mode denies refuses the
// program what it would refuse a user. It takes the driver's options.
#include <memory>

#include "lib/headless_driver.h"
#include "support/unprivileged_file_system.h"

namespace {

class UnprivilegedEnv final : public kestrune::platform::EnvWrapper {
 public:
  UnprivilegedEnv() : EnvWrapper(kestrune::platform::system_env()) {}
  kestrune::platform::FileSystem& files() override { return files_; }

 private:
  kestrune::testing::UnprivilegedFileSystem files_;
};

}  // namespace

int main(int argc, char** argv) {
  return kestrune::lib::run_headless_driver(argc, argv, "kestrune-cmd-unprivileged",
                                            std::make_shared<UnprivilegedEnv>());
}
