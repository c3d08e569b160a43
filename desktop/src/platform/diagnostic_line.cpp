#include "platform/diagnostic_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrune::platform {

void write_stderr_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing else to do with a diagnostic that cannot be written
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kestrune::platform
