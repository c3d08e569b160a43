// The content of a file or object: its digest and its size. Two entries
// with the same key hold the same bytes, whatever their paths or object ids.
#pragma once

#include <cstdint>
#include <functional>

#include "common/sha256_digest.h"

namespace kestrune {

struct ContentKey {
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& key) const {
    return std::hash<Sha256Digest>{}(key.sha256) ^ (std::hash<std::uint64_t>{}(key.sizeBytes) * 31);
  }
};

template <typename Entry>
ContentKey content_key(const Entry& entry) {
  return ContentKey{entry.sha256, entry.sizeBytes};
}

}  // namespace kestrune
