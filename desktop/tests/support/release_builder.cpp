#include "support/release_builder.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/base64.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/uuid.h"

namespace kestrune::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("release builder: " + what); }

std::string fresh_uuid() {
  auto id = uuid::new_v4();
  if (!id) fail("no random UUID");
  return *id;
}

}  // namespace

ManifestSigner::ManifestSigner() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1) {
    EVP_PKEY_CTX_free(ctx);
    fail("Ed25519 key generation");
  }
  EVP_PKEY_CTX_free(ctx);
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &length) != 1 || length != 32) {
    fail("raw public key");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  public_key_pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
}

ManifestSigner::~ManifestSigner() { EVP_PKEY_free(key_); }

std::string ManifestSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length != 64) fail("signing");
  return signature;
}

ManifestWire sign_manifest_text(const ManifestSigner& signer, std::string canonicalJson) {
  ManifestWire wire;
  wire.schemaVersion = 1;
  wire.sha256 = Sha256::hex(canonicalJson);
  wire.signature = base64::encode(signer.sign(canonicalJson));
  wire.canonicalJson = std::move(canonicalJson);
  return wire;
}

std::string canonical_manifest_json(const std::vector<ManifestFile>& files, std::uint8_t schemaVersion) {
  json::Writer w;
  w.begin_object().key("schemaVersion").u64(schemaVersion).key("files");
  json::write_to(w, files);
  w.end_object();
  if (!w.ok()) fail("manifest text is not UTF-8");
  return w.take();
}

const ReleaseObject* Release::object(std::string_view storageObjectId) const {
  for (const auto& o : objects) {
    if (o.storageObjectId == storageObjectId) return &o;
  }
  return nullptr;
}

std::uint64_t Release::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& o : objects) total += o.sizeBytes;
  return total;
}

Release ReleaseBuilder::build(const std::vector<std::pair<std::string, std::string>>& files,
                              ReleaseOptions options) {
  Release release;
  release.id = options.id.empty() ? fresh_uuid() : options.id;
  release.editionId = options.editionId.empty() ? fresh_uuid() : options.editionId;
  release.version = options.version;
  std::map<std::string, std::size_t> index_of;  // object id -> position in release.objects
  for (const auto& [path, bytes] : files) {
    const std::string digest = Sha256::hex(bytes);
    const auto key = std::make_pair(digest, static_cast<std::uint64_t>(bytes.size()));
    auto [it, fresh] = object_ids_.try_emplace(key);
    if (fresh) it->second = fresh_uuid();
    const std::string& id = it->second;
    if (index_of.try_emplace(id, release.objects.size()).second) {
      release.objects.push_back(ReleaseObject{id, digest, bytes.size(), bytes});
    }
    release.files.push_back(ManifestFile{path, id, digest, bytes.size()});
  }
  release.manifest = sign_manifest_text(signer_, canonical_manifest_json(release.files));
  return release;
}

std::vector<std::pair<std::string, std::string>> generate_release_files(std::size_t count,
                                                                       std::uint64_t total_bytes,
                                                                       std::uint64_t seed,
                                                                       double share_ratio) {
  std::vector<std::pair<std::string, std::string>> files;
  if (count == 0) return files;
  share_ratio = std::clamp(share_ratio, 0.0, 1.0);
  const auto shared = static_cast<std::size_t>(static_cast<double>(count) * share_ratio);
  const std::size_t distinct = std::max<std::size_t>(1, count - std::min(shared, count - 1));
  std::mt19937_64 rng(seed);
  std::vector<std::string> contents;
  contents.reserve(distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    const std::uint64_t size = total_bytes / distinct + (i < total_bytes % distinct ? 1 : 0);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    // Distinct files must differ even when they are empty or tiny.
    if (bytes.size() >= 8) {
      for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(i >> (8 * b));
    }
    contents.push_back(std::move(bytes));
  }
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t content = i < distinct ? i : static_cast<std::size_t>(rng() % distinct);
    files.emplace_back("data/dir" + std::to_string(i / 256) + "/file" + std::to_string(i) + ".bin",
                       contents[content]);
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> release_files_from_directory(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.emplace_back(fs::relative(entry.path(), root).generic_string(), std::move(bytes));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kestrune::testing
