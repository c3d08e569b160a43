// The files and storage objects of a release: one record each, whatever
// holds them (the signed manifest, the installed manifest, an update's diff,
// a layout, a verification request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "common/ids.h"
#include "common/json.h"
#include "common/sha256_digest.h"

namespace kestrune {

// One file of a release.
struct FileRecord {
  std::string path;  // '/'-separated relative path
  ObjectId storageObjectId;
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// The most file records a JSON text of `textBytes` bytes can hold: the
// shortest a record can be written is 154 bytes (an empty path, an id
// in its 32-digit spelling, a size of one digit). A list read from such a
// text is given this much room at once, so it never grows by copying; the
// room no record reaches is never touched.
inline constexpr std::size_t kShortestFileRecordText = 154;
constexpr std::size_t most_file_records(std::size_t textBytes) { return textBytes / kShortestFileRecordText; }

// One storage object: the record every module uses for an object (a
// verification request and an update plan write it as it stands).
struct ObjectRef {
  ObjectId storageObjectId;
  Sha256Digest sha256;
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

}  // namespace kestrune

template <>
struct kestrune::json::Record<kestrune::FileRecord> {
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto members = std::tuple{
      json::member("path", &FileRecord::path), json::member("storageObjectId", &FileRecord::storageObjectId),
      json::member("sha256", &FileRecord::sha256), json::member("sizeBytes", &FileRecord::sizeBytes)};
};

template <>
struct kestrune::json::Record<kestrune::ObjectRef> {
  static constexpr std::string_view name = "ObjectRef";
  static constexpr auto members = std::tuple{json::member("storageObjectId", &ObjectRef::storageObjectId),
                                             json::member("sha256", &ObjectRef::sha256),
                                             json::member("sizeBytes", &ObjectRef::sizeBytes)};
};
