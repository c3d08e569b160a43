// Where the fake store's grants point: something that holds storage objects
// and can sign a download location for one of them. The object server of the
// engine tests implements it; the fake store calls it when it authorises
// objects.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

struct IssuedGrant {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ObjectHost {
 public:
  virtual ~ObjectHost() = default;
  // Makes the object's bytes available under its storage-object id.
  virtual void put_object(const std::string& storageObjectId, std::string bytes) = 0;
  // A signed location for one object, valid for `expiresInSeconds`.
  virtual IssuedGrant issue_grant(const std::string& storageObjectId, std::uint64_t expiresInSeconds) = 0;
};

}  // namespace kestrune::testing
