/*
 * The variables only propose a directory; what lstat finds on the disk decides. The runtime
 * directory is tried first, then one made under the base, and both pass through the same check
 * with a different mask.
 */
#include "platform/user_temp_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_components.h"

namespace kestrune::platform {
namespace {

// lstat looks at a link itself, so a link to a good directory fails S_ISDIR.
bool owned_private_directory(const std::string& path, mode_t forbidden) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & forbidden) == 0;
}

std::optional<std::string> absolute_variable(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !is_absolute_path(*value) || value->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> user_temp_directory(const Environment& env) {
  if (auto runtime = absolute_variable(env, "XDG_RUNTIME_DIR")) {
    // Mode 0755 passes here but not below.
    if (owned_private_directory(*runtime, S_IWGRP | S_IWOTH)) return runtime;
  }
  const std::string base = absolute_variable(env, "TMPDIR").value_or("/tmp");
  const std::string dir = join_path(base, "kestrune-" + std::to_string(::geteuid()));
  ::mkdir(dir.c_str(), 0700);  // an existing one is checked below like a new one
  if (owned_private_directory(dir, S_IRWXG | S_IRWXO)) return dir;
  return std::nullopt;
}

}  // namespace kestrune::platform
