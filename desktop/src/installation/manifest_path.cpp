#include "installation/manifest_path.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "common/unicode_case.h"
#include "platform/path_components.h"
#include "platform/path_limits.h"

namespace kestrune::installation {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::string_view kForbiddenCharacters = "\"*:<>?|";

using text::ascii_upper;

// `name` is the lower-case `reserved` by its Unicode lower-case key. The
// text is valid UTF-8 by now.
bool is_reserved_name(std::string_view name, std::string_view reserved) {
  if (text::is_ascii(name)) {
    return name.size() == reserved.size() && std::equal(name.begin(), name.end(), reserved.begin(),
                                                        [](char a, char b) { return text::ascii_lower(a) == b; });
  }
  const auto key = text::to_unicode_lowercase(name);
  return key && *key == reserved;
}

// Device names Windows resolves in every directory, with any extension.
bool is_reserved_device_name(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string upper(stem);
  for (char& c : upper) c = ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool component_is_valid(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  // The file system counts a name in bytes: a longer one could be planned
  // but never written. (Within it a name has at most 255 UTF-16 units, the
  // limit of the volumes that count in those.)
  if (component.size() > platform::kMaxNameBytes) return false;
  if (component.find_first_of(kForbiddenCharacters) != std::string_view::npos) return false;
  return !is_reserved_device_name(component);
}

bool has_control_character(std::string_view path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto c = text::next_code_point(path, pos);
    if (!c) return true;  // not UTF-8 at all: refused with the controls
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string_view>, InstallationError> validate_manifest_path(std::string_view path) {
  const auto invalid = std::unexpected(InstallationError::ManifestPathInvalid);
  if (path.empty() || path.size() > kMaxPathBytes) return invalid;
  if (path.front() == '/') return invalid;
  if (path.find('\\') != std::string_view::npos) return invalid;
  if (has_control_character(path)) return invalid;

  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      components.push_back(path.substr(start));
      break;
    }
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (is_reserved_name(components.front(), kMetadataDirectory)) return invalid;
  // The installation log is appended to in the installation root: a release
  // file of that name would take its lines.
  if (is_reserved_name(path, kInstallLogName)) return invalid;
  if (is_reserved_name(path, kPreviousManifestName)) return invalid;
  for (const std::string_view component : components) {
    if (!component_is_valid(component)) return invalid;
  }
  return components;
}

std::vector<std::string_view> manifest_path_folders(std::string_view path) {
  std::vector<std::string_view> folders;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    folders.push_back(path.substr(0, slash));
  }
  return folders;
}

std::expected<std::string, InstallationError> safe_join(std::string_view root, std::string_view relative) {
  if (!platform::is_absolute_path(root) || root.find('\0') != std::string_view::npos) {
    return std::unexpected(InstallationError::RootInvalid);
  }
  if (auto valid = validate_manifest_path(relative); !valid) return std::unexpected(valid.error());
  // A valid path is its components joined by single '/' separators.
  return platform::join_path(root, relative);
}

}  // namespace kestrune::installation
