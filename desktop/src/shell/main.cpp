// Kestrune Downloader: the desktop program, one window showing the embedded
// page on top of the same core as the headless driver.
//
// The development build (kestrune-downloader-dev) also takes the headless
// driver's two development options, to reach a local fake store:
//   --trust-ca FILE                       trust the PEM certificates in FILE too
//   --connect-to HOST:PORT:ADDRESS:PORT   reach HOST:PORT at ADDRESS:PORT (repeatable)
#include <gtk/gtk.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/startup.h"
#include "shell/gtk_shell.h"

namespace {

int usage(const std::string& problem) {
#ifdef KESTRUNE_DEVELOPMENT_OPTIONS
  const char* options = " [--trust-ca FILE] [--connect-to HOST:PORT:ADDRESS:PORT]...";
#else
  const char* options = "";
#endif
  std::cerr << "kestrune-downloader: " << problem << "\nusage: kestrune-downloader [GTK options]" << options
            << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // GTK's own options (--display and the like) are taken out first.
  gtk_parse_args(&argc, &argv);
  kestrune::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
#ifdef KESTRUNE_DEVELOPMENT_OPTIONS
    if ((arg == "--trust-ca" || arg == "--connect-to") && i + 1 >= argc) return usage(arg + " needs a value");
    if (arg == "--trust-ca") {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) return usage(std::string("cannot read ") + argv[i]);
      std::ostringstream pem;
      pem << in.rdbuf();
      options.transport.extra_roots_pem += pem.str();
      options.transport.extra_roots_pem += '\n';
      continue;
    }
    if (arg == "--connect-to") {
      options.transport.connect_to.emplace_back(argv[++i]);
      continue;
    }
#endif
    return usage("unknown option " + arg);
  }
  kestrune::app::GtkShell shell(argc, argv);
  auto environment = std::make_shared<kestrune::platform::ProcessEnvironment>();
  return kestrune::run(shell, environment, options);
}
