/*
 * Holds one set of real disk, sleep, standard error and per-user temporary directory hooks, built
 * on the first call and shared by every later caller.
 */
#include "installation/install_io.h"

#include <thread>

#include "platform/user_temp_directory.h"

namespace kestrune::installation {

const InstallIo& system_io() {
  static const InstallIo io{
      &platform::posix_file_system(),
      [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      &platform::write_stderr_line,
      [] { return platform::user_temp_directory(platform::process_environment()); },
  };
  return io;
}

}  // namespace kestrune::installation
