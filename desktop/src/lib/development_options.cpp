#include "lib/development_options.h"

#include <fstream>
#include <sstream>

namespace kestrune {

std::expected<bool, std::string> take_development_option(int argc, char** argv, int& i, StartupOptions& options) {
  const std::string arg = argv[i];
  if (arg != "--trust-ca" && arg != "--connect-to") return false;
  if (i + 1 >= argc) return std::unexpected(arg + " needs a value");
  const std::string value = argv[++i];
  if (arg == "--connect-to") {
    options.transport.connect_to.push_back(value);
    return true;
  }
  std::ifstream in(value, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + value);
  std::ostringstream pem;
  pem << in.rdbuf();
  options.transport.extra_roots_pem += pem.str();
  options.transport.extra_roots_pem += '\n';
  return true;
}

}  // namespace kestrune
