#include "platform/part_path.h"

#include "common/sha256.h"
#include "platform/path_components.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kNameMax = 255;  // bytes of one path component
constexpr std::string_view kSuffix = ".part";

std::string part_name(std::string_view name) {
  if (name.size() + kSuffix.size() <= kNameMax) return std::string(name) + std::string(kSuffix);
  // Deterministic, so a later run finds the same part file again.
  return ".kestrune-part-" + Sha256::hex(name).substr(0, 32) + std::string(kSuffix);
}

}  // namespace

std::string part_path(std::string_view folder, std::string_view name) { return join_path(folder, part_name(name)); }

}  // namespace kestrune::platform
