// The identity of a release: what a resolution names, what an installation
// carries in its installed manifest, and what an update installs.
#pragma once

#include <string>

namespace kestrune {

struct ReleaseIdentity {
  std::string releaseId;       // version-4 UUID text
  std::string editionId;       // version-4 UUID text
  std::string version;         // not blank, at most 128 bytes
  std::string manifestSha256;  // 64 lower-case hexadecimal digits
  friend bool operator==(const ReleaseIdentity&, const ReleaseIdentity&) = default;
};

}  // namespace kestrune
