/*
 * Looks variables up in the process environment or in a map; a variable set to nothing gives an
 * empty string, not none.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace kestrune::platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv needs a terminating null, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const Environment& process_environment() {
  static const ProcessEnvironment environment;
  return environment;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

}  // namespace kestrune::platform
