// Kestrune Downloader: the desktop program, one window showing the embedded
// page on top of the same core as the headless driver.
//
// The development build (kestrune-downloader-dev) also takes the headless
// driver's development options (lib/development_options.h), to reach a
// local fake store.
#include <gtk/gtk.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "lib/development_options.h"
#include "lib/startup.h"
#include "window/gtk_host.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "kestrune-downloader: " << problem << "\nusage: kestrune-downloader [GTK options]"
#ifdef KESTRUNE_DEVELOPMENT_OPTIONS
            << " " << kestrune::lib::kDevelopmentOptionsUsage
#endif
            << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // GTK's own options (--display and the like) are taken out first.
  gtk_parse_args(&argc, &argv);
  kestrune::lib::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
#ifdef KESTRUNE_DEVELOPMENT_OPTIONS
    auto taken = kestrune::lib::take_development_option(argc, argv, i, options);
    if (!taken) return usage(taken.error());
    if (*taken) continue;
#endif
    return usage(std::string("unknown option ") + argv[i]);
  }
  kestrune::window::GtkHost host(argc, argv);
  auto environment = std::make_shared<kestrune::platform::ProcessEnvironment>();
  return kestrune::lib::run(host, environment, options);
}
