// kestrune-cmd: the back-end without a window. Commands arrive as JSON lines
// on standard input and answers and events leave as JSON lines on standard
// output (see lib/headless_host.h); diagnostic lines go to standard error.
//
// It takes the development options of lib/development_options.h.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "lib/development_options.h"
#include "lib/headless_host.h"
#include "lib/startup.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "kestrune-cmd: " << problem << "\n"
            << "usage: kestrune-cmd " << kestrune::lib::kDevelopmentOptionsUsage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kestrune::lib::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    auto taken = kestrune::lib::take_development_option(argc, argv, i, options);
    if (!taken) return usage(taken.error());
    if (!*taken) return usage(std::string("unknown option ") + argv[i]);
  }
  kestrune::lib::HeadlessHost host(std::cin, std::cout, std::cerr);
  auto environment = std::make_shared<kestrune::platform::ProcessEnvironment>();
  return kestrune::lib::run(host, environment, options);
}
