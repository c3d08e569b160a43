/*
 * Takes one command-line option and its value into the transport settings of the startup options;
 * an unknown argument leaves both the index and the options unchanged.
 */
#include "lib/development_options.h"

#include "platform/env.h"
#include "platform/file_contents.h"

namespace kestrune::lib {

std::expected<bool, std::string> take_development_option(int argc, char** argv, int& i, StartupOptions& options) {
  const std::string arg = argv[i];
  if (arg != "--trust-ca" && arg != "--connect-to") return false;
  if (i + 1 >= argc) return std::unexpected(arg + " needs a value");
  const std::string value = argv[++i];
  if (arg == "--connect-to") {
    options.transport.connect_to.push_back(value);
    return true;
  }
  const auto pem = platform::read_whole_file(platform::system_env().files(), value,
                                             /*follow_links=*/true);
  if (!pem) return std::unexpected("cannot read " + value);
  options.transport.extra_roots_pem += *pem;
  // The files are joined into one text, and the newline keeps a file's last line apart from the
  // next file's first.
  options.transport.extra_roots_pem += '\n';
  return true;
}

}  // namespace kestrune::lib
