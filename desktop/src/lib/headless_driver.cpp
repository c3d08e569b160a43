/*
 * Reads the command line into start-up options, then serves a headless host over the standard
 * streams; the exit code comes from the shared start-up code unless an option is bad.
 */
#include "lib/headless_driver.h"

#include <csignal>
#include <iostream>
#include <string>

#include "lib/development_options.h"
#include "lib/headless_host.h"
#include "lib/startup.h"

namespace kestrune::lib {

int run_headless_driver(int argc, char** argv, std::string_view program, std::shared_ptr<platform::Env> env) {
  // Without this, writing to an output pipe whose reader has gone would end the process by signal;
  // now the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  StartupOptions options;
  options.env = std::move(env);
  for (int i = 1; i < argc; ++i) {
    auto taken = take_development_option(argc, argv, i, options);
    if (!taken || !*taken) {
      std::cerr << program << ": " << (taken ? std::string("unknown option ") + argv[i] : taken.error()) << "\n"
                << "usage: " << program << " " << kDevelopmentOptionsUsage << "\n";
      return 2;
    }
  }
  HeadlessHost host(std::cin, std::cout, std::cerr);
  return run(host, std::make_shared<platform::ProcessEnvironment>(), options);
}

}  // namespace kestrune::lib
