#include "platform/part_path.h"

#include "common/sha256.h"

namespace kestrune::platform {
namespace {

constexpr std::size_t kNameMax = 255;  // bytes of one path component
constexpr std::string_view kSuffix = ".part";

}  // namespace

std::string part_path(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view name = std::string_view(target).substr(name_start);
  if (name.size() + kSuffix.size() <= kNameMax) return target + std::string(kSuffix);
  // Deterministic, so a later run finds the same part file again.
  return target.substr(0, name_start) + ".kestrune-part-" + Sha256::hex(name).substr(0, 32) + std::string(kSuffix);
}

}  // namespace kestrune::platform
