// The identity of a release: what a resolution names, what an installation
// carries in its installed manifest, and what an update installs.
#pragma once

#include <string>

#include "common/ids.h"
#include "common/sha256_digest.h"

namespace kestrune {

struct ReleaseIdentity {
  ReleaseId releaseId;
  EditionId editionId;
  std::string version;  // not blank, at most 128 bytes
  Sha256Digest manifestSha256;
  friend bool operator==(const ReleaseIdentity&, const ReleaseIdentity&) = default;
};

}  // namespace kestrune
