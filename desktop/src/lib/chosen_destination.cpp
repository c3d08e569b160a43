#include "lib/chosen_destination.h"

#include "platform/path_components.h"

namespace kestrune {

JobResult<std::string> installation_root_of(std::string_view destination) {
  auto root = platform::normalized_path(destination);
  if (!root) return std::unexpected(InstallationError::RootInvalid);
  return std::move(*root);
}

}  // namespace kestrune
