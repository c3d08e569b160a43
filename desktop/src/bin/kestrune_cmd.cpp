// kestrune-cmd: the back-end without a window. Commands arrive as JSON lines
// on standard input and answers and events leave as JSON lines on standard
// output (see lib/headless_shell.h); diagnostic lines go to standard error.
//
// Development options, for this driver only:
//   --trust-ca FILE                       trust the PEM certificates in FILE too
//   --connect-to HOST:PORT:ADDRESS:PORT   reach HOST:PORT at ADDRESS:PORT (repeatable)
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/headless_shell.h"
#include "lib/startup.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "kestrune-cmd: " << problem << "\n"
            << "usage: kestrune-cmd [--trust-ca FILE] [--connect-to HOST:PORT:ADDRESS:PORT]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  kestrune::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--trust-ca" || arg == "--connect-to") && i + 1 >= argc) {
      return usage(arg + " needs a value");
    }
    if (arg == "--trust-ca") {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return usage(std::string("cannot read ") + argv[i]);
      std::ostringstream pem;
      pem << in.rdbuf();
      options.transport.extra_roots_pem += pem.str();
      options.transport.extra_roots_pem += '\n';
    } else if (arg == "--connect-to") {
      options.transport.connect_to.emplace_back(argv[++i]);
    } else {
      return usage("unknown option " + arg);
    }
  }
  kestrune::HeadlessShell shell(std::cin, std::cout, std::cerr);
  auto environment = std::make_shared<kestrune::platform::ProcessEnvironment>();
  return kestrune::run(shell, environment, options);
}
