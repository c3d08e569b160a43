#include "lib/saved_installation_commands.h"

namespace kestrune {

CommandResult installation_state_task(const DownloaderRuntime& runtime) {
  auto loaded = load_download_state(*runtime.state);
  if (!loaded) return std::unexpected(std::string(error_code(loaded.error())));
  if (!*loaded) return std::string("null");
  return serialize_download_state(**loaded);
}

}  // namespace kestrune
