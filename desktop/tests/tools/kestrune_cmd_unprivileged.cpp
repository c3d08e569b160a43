// kestrune-cmd-unprivileged: the headless driver, whose every file call is
// judged as the system judges an ordinary account
// (support/unprivileged_file_system.h). The end-to-end tests run as root;
// with this driver, what another account owns or a mode denies refuses the
// program what it would refuse a user. It takes the driver's options.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "lib/development_options.h"
#include "lib/headless_host.h"
#include "lib/startup.h"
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
  std::signal(SIGPIPE, SIG_IGN);
  kestrune::lib::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    auto taken = kestrune::lib::take_development_option(argc, argv, i, options);
    if (!taken || !*taken) {
      std::cerr << "kestrune-cmd-unprivileged: "
                << (taken ? std::string("unknown option ") + argv[i] : taken.error()) << "\n";
      return 2;
    }
  }
  options.env = std::make_shared<UnprivilegedEnv>();
  kestrune::lib::HeadlessHost host(std::cin, std::cout, std::cerr);
  return kestrune::lib::run(host, std::make_shared<kestrune::platform::ProcessEnvironment>(), options);
}
