// Releases for the fake store: files become storage objects (identical
// contents share one object), the canonical manifest is written and signed
// with an Ed25519 key made for this run. Nothing here checks paths or ids, so
// tests can sign hostile manifests too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download_api/records.h"
#include "download_api/wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrune::testing {

// An Ed25519 key pair generated in memory for one run.
class ManifestSigner {
 public:
  ManifestSigner();
  // The key pair of a fixed 32-byte private seed, for runs that must sign
  // the same bytes the same way every time (the fuzz harnesses).
  explicit ManifestSigner(const std::array<std::uint8_t, 32>& seed);
  ~ManifestSigner();
  ManifestSigner(const ManifestSigner&) = delete;
  ManifestSigner& operator=(const ManifestSigner&) = delete;

  // "-----BEGIN PUBLIC KEY-----\n...\n-----END PUBLIC KEY-----\n".
  const std::string& public_key_pem() const { return public_key_pem_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  void describe_public_key();

  EVP_PKEY* key_ = nullptr;
  std::string public_key_pem_;
  std::array<std::uint8_t, 32> public_key_{};
};

// The signed envelope of a manifest document given as exact text.
download_api::ManifestWire sign_manifest_text(const ManifestSigner& signer, std::string canonicalJson);
// The canonical JSON of a manifest ({"schemaVersion":1,"files":[...]}).
std::string canonical_manifest_json(const std::vector<FileRecord>& files, std::uint8_t schemaVersion = 1);

// Where releases and the store take new identifiers from, given what the
// identifier is for ("release:1", "object:<sha256>:<size>", ...): random
// version-4 UUIDs, or ones derived from a seed and that purpose, so that a
// store started again with the same seed issues the same identifiers.
using IdSource = std::function<std::string(std::string_view purpose)>;
IdSource random_ids();
IdSource seeded_ids(std::uint64_t seed);

struct ReleaseObject {
  std::string storageObjectId;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::string bytes;
};

struct Release {
  std::string id;
  std::string editionId;
  std::string version;
  std::vector<FileRecord> files;
  std::vector<ReleaseObject> objects;  // distinct, in order of first use
  download_api::ManifestWire manifest;

  const ReleaseObject* object(std::string_view storageObjectId) const;
  std::uint64_t total_bytes() const;  // of the distinct objects
};

struct ReleaseOptions {
  std::string id;         // empty: a fresh version-4 UUID
  std::string editionId;  // empty: a fresh version-4 UUID
  std::string version = "1.0.0";
};

// Builds releases whose identical contents share storage objects, also from
// one release to the next (as a store that keeps unchanged objects would).
class ReleaseBuilder {
 public:
  explicit ReleaseBuilder(const ManifestSigner& signer, IdSource ids = random_ids())
      : signer_(signer), ids_(std::move(ids)) {}

  Release build(const std::vector<std::pair<std::string, std::string>>& files, ReleaseOptions options = {});
  // The same, taking the files' bytes over instead of copying them (a large
  // release is then held once).
  Release build(std::vector<std::pair<std::string, std::string>>&& files, ReleaseOptions options = {});
  const ManifestSigner& signer() const { return signer_; }

 private:
  template <typename Files>
  Release build_from(Files&& files, ReleaseOptions options);

  const ManifestSigner& signer_;
  IdSource ids_;
  std::size_t releases_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::string> object_ids_;
};

// `size` bytes from `rng`, eight at a time.
std::string random_bytes(std::mt19937_64& rng, std::uint64_t size);

// `count` files of `total_bytes` in all, made from `seed`; a fraction
// `share_ratio` (0 to 1) of the files repeat the content of an earlier file,
// so their paths share its storage object.
std::vector<std::pair<std::string, std::string>> generate_release_files(std::size_t count,
                                                                        std::uint64_t total_bytes,
                                                                        std::uint64_t seed, double share_ratio);

// The demo release: a game-like tree of about 3,000 files and 300 MB made
// from `seed`: executables, large packs, many small textures and sounds, and
// paths that repeat an earlier file's content (shared sounds, licence copies,
// empty placeholders), so that they share its storage object.
std::vector<std::pair<std::string, std::string>> generate_demo_release_files(std::uint64_t seed);

// A later release made from `base` and `seed`, with the shapes an update or
// an upgrade has: every eighth file changed (some keep their size), every
// sixteenth removed, one kept file renamed in letter case only, and new
// files under "kestrune-added-<seed>/": some with new content, some copying
// a kept file's content (which an installation already holds).
std::vector<std::pair<std::string, std::string>> derive_release_files(
    const std::vector<std::pair<std::string, std::string>>& base, std::uint64_t seed);

// Every regular file below `root`, with its '/'-separated relative path.
std::vector<std::pair<std::string, std::string>> release_files_from_directory(const std::string& root);

}  // namespace kestrune::testing
