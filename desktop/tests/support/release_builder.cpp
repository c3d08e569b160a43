/*
 * Turns lists of path and content pairs into signed releases for tests, and makes such lists from
 * a seed, from an earlier list or from a folder on disk. ReleaseBuilder hashes each content, gets
 * an id for it from its IdSource and has ManifestSigner sign the finished manifest text. The
 * builder keeps its object ids and its release count between builds, so the order of builds
 * affects which ids it asks for. The seeded generators each draw from one random stream, so
 * adding, dropping or moving a draw changes the content that comes after it.
 */
#include "support/release_builder.h"
#include "support/typed_values.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/base64.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/uuid.h"

namespace kestrune::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("release builder: " + what); }

}  // namespace

std::string random_bytes(std::mt19937_64& rng, std::uint64_t size) {
  // An 11-byte request makes four draws: one word fills bytes 0 to 7, then each of the last three
  // bytes takes the low byte of a draw of its own. Callers go on using the same generator, so the
  // number of draws is part of what a seed produces.
  std::string bytes(size, '\0');
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
  return bytes;
}

IdSource random_ids() {
  // The purpose is ignored, so asking twice for one purpose gives two ids. ReleaseBuilder
  // therefore remembers the ids of its objects itself.
  return [](std::string_view) {
    auto id = uuid::new_v4();
    if (!id) fail("no random UUID");
    return *id;
  };
}

IdSource seeded_ids(std::uint64_t seed) {
  return [seed](std::string_view purpose) {
    // The id comes from the first 16 bytes of this hash, so equal purposes give equal ids and
    // callers must word each purpose differently. The line break after the seed keeps seed 1 with
    // purpose "2x" apart from seed 12 with purpose "x".
    const auto digest = Sha256::digest("kestrune fake store id\n" + std::to_string(seed) + "\n" +
                                       std::string(purpose));
    std::array<std::uint8_t, 16> b{};
    std::copy_n(digest.begin(), b.size(), b.begin());
    // Overwrites the bits a UUID reserves: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF two bytes
    // on.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC variant
    const std::string hex = text::to_lower_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    // The 32 hex digits are cut at 8, 12, 16 and 20, which gives groups of 8-4-4-4-12.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  };
}

ManifestSigner::ManifestSigner() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1) {
    // fail() throws, so the context is released first; EVP_PKEY_CTX_free accepts a null pointer.
    EVP_PKEY_CTX_free(ctx);
    fail("Ed25519 key generation");
  }
  EVP_PKEY_CTX_free(ctx);
  describe_public_key();
}

ManifestSigner::ManifestSigner(const std::array<std::uint8_t, 32>& seed)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {
  if (key_ == nullptr) fail("Ed25519 key from seed");
  describe_public_key();
}

// Both constructors call this once key_ is set. It stores the raw and the PEM form, which the
// getters then return without going back to OpenSSL.
void ManifestSigner::describe_public_key() {
  std::size_t length = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &length) != 1 || length != 32) {
    fail("raw public key");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free releases it.
  public_key_pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
}

ManifestSigner::~ManifestSigner() { EVP_PKEY_free(key_); }

std::string ManifestSigner::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so the digest argument is null and the whole message goes into
  // one EVP_DigestSign call. The result is held in ok so that the context can be freed before
  // fail() throws.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length != 64) fail("signing");
  return signature;
}

// Hash and signature are both taken over the exact text, so changing even a space afterwards
// breaks both. The version set here is the envelope's own and does not follow the schemaVersion
// inside the text.
download_api::ManifestWire sign_manifest_text(const ManifestSigner& signer, std::string canonicalJson) {
  download_api::ManifestWire wire;
  wire.schemaVersion = 1;
  wire.sha256 = Sha256::hex(canonicalJson);
  wire.signature = base64::encode(signer.sign(canonicalJson));
  // Moved last, because the hash and the signature above still read the text.
  wire.canonicalJson = std::move(canonicalJson);
  return wire;
}

// Files are written in the order given, so the same files in another order give another hash and
// another signature.
std::string canonical_manifest_json(const std::vector<FileRecord>& files, std::uint8_t schemaVersion) {
  json::Writer w;
  w.begin_object().key("schemaVersion").u64(schemaVersion).key("files");
  json::write_to(w, files);
  w.end_object();
  if (!w.ok()) fail("manifest text is not UTF-8");
  return w.take();
}

// The pointer leads into objects and holds until that vector changes or the Release goes away; an
// unknown id gives nullptr.
const ReleaseObject* Release::object(std::string_view storageObjectId) const {
  for (const auto& o : objects) {
    if (o.storageObjectId == storageObjectId) return &o;
  }
  return nullptr;
}

// Two paths that share a 10-byte object add 10 here, not 20.
std::uint64_t Release::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& o : objects) total += o.sizeBytes;
  return total;
}

template <typename Files>
Release ReleaseBuilder::build_from(Files&& files, ReleaseOptions options) {
  // Both overloads pass a named vector, so Files is deduced as a const or a plain lvalue
  // reference, and its constness alone tells whether the bytes may be moved out.
  constexpr bool take_bytes = !std::is_const_v<std::remove_reference_t<Files>>;
  // The count goes up even when the options supply both ids, so the third build asks for
  // "release:3" whatever the first two were given.
  const std::string n = std::to_string(++releases_);
  Release release;
  release.id = options.id.empty() ? ids_("release:" + n) : options.id;
  release.editionId = options.editionId.empty() ? ids_("edition:" + n) : options.editionId;
  release.version = options.version;
  std::map<std::string, std::size_t> index_of;  // object id -> position in release.objects
  for (auto& [path, bytes] : files) {
    const std::string digest = Sha256::hex(bytes);
    const std::uint64_t size = bytes.size();
    const auto key = std::make_pair(digest, size);
    // object_ids_ outlives the build, so content seen in an earlier release gets its old id back.
    // index_of starts empty for each build, so every release still carries the bytes of its own
    // objects.
    auto [it, fresh] = object_ids_.try_emplace(key);
    if (fresh) it->second = ids_("object:" + digest + ":" + std::to_string(size));
    const std::string& id = it->second;
    if (index_of.try_emplace(id, release.objects.size()).second) {
      if constexpr (take_bytes) {
        // Digest and size were taken before this move, which empties the caller's string of any
        // dependable value; the path is still intact for the record below.
        release.objects.push_back(ReleaseObject{id, digest, size, std::move(bytes)});
      } else {
        release.objects.push_back(ReleaseObject{id, digest, size, bytes});
      }
    }
    // The local string named digest hides the function of that name, hence the testing:: in front.
    release.files.push_back(FileRecord{path, object_id(id), testing::digest(digest), size});
  }
  release.manifest = sign_manifest_text(signer_, canonical_manifest_json(release.files));
  return release;
}

Release ReleaseBuilder::build(const std::vector<std::pair<std::string, std::string>>& files,
                              ReleaseOptions options) {
  return build_from(files, std::move(options));
}

Release ReleaseBuilder::build(std::vector<std::pair<std::string, std::string>>&& files, ReleaseOptions options) {
  return build_from(files, std::move(options));
}

std::vector<std::pair<std::string, std::string>> generate_release_files(std::size_t count,
                                                                        std::uint64_t total_bytes,
                                                                        std::uint64_t seed, double share_ratio) {
  std::vector<std::pair<std::string, std::string>> files;
  // This also keeps count - 1 below from wrapping round.
  if (count == 0) return files;
  share_ratio = std::clamp(share_ratio, 0.0, 1.0);
  // Ten files at a ratio of 0.25 give 2.5, cut to 2 shared and 8 distinct. At a ratio of 1, the
  // limit of count - 1 still leaves one content for all to share.
  const auto shared = static_cast<std::size_t>(static_cast<double>(count) * share_ratio);
  const std::size_t distinct = std::max<std::size_t>(1, count - std::min(shared, count - 1));
  std::mt19937_64 rng(seed);
  std::vector<std::string> contents;
  contents.reserve(distinct);
  for (std::size_t i = 0; i < distinct; ++i) {
    // The total is spread over the distinct contents, so repeated files come on top of it. 100
    // bytes over 8 contents give 12 each with 4 left over, so the first four get 13.
    const std::uint64_t size = total_bytes / distinct + (i < total_bytes % distinct ? 1 : 0);
    std::string bytes = random_bytes(rng, size);
    // Distinct files must differ even when they are empty or tiny.
    if (bytes.size() >= 8) {
      // Stamps the index over the first eight bytes, lowest byte first: content 258 begins 02 01
      // 00.
      for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(i >> (8 * b));
    }
    contents.push_back(std::move(bytes));
  }
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The first files take one content each, so every content is used and a repeat refers back to
    // an earlier file.
    const std::size_t content = i < distinct ? i : static_cast<std::size_t>(rng() % distinct);
    files.emplace_back("data/dir" + std::to_string(i / 256) + "/file" + std::to_string(i) + ".bin",
                       contents[content]);
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> generate_demo_release_files(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(3200);
  // `value` in decimal, zero-padded to `width` digits.
  auto num = [](int value, std::size_t width) {
    // 7 with a width of 2 gives "07"; a number longer than the width is not cut.
    std::string digits = std::to_string(value);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
  };
  // A size spread evenly over the logarithm between `low` and `high`, as the
  // sizes of a game's files are.
  auto spread = [&](std::uint64_t low, std::uint64_t high) {
    // The top 53 bits over 2^53 give a t from 0 up to but not including 1. Between 4 KiB and 64
    // KiB, t = 0.5 gives 4 KiB times the square root of 16, about 16 KiB, where the plain midpoint
    // would be 34 KiB.
    const double t = static_cast<double>(rng() >> 11) / static_cast<double>(1ULL << 53);
    return static_cast<std::uint64_t>(std::exp(std::log(static_cast<double>(low)) +
                                               t * std::log(static_cast<double>(high) / static_cast<double>(low))));
  };
  auto add = [&](std::string path, std::uint64_t size) {
    files.emplace_back(std::move(path), random_bytes(rng, size));
  };
  constexpr std::uint64_t KiB = 1024;
  constexpr std::uint64_t MiB = 1024 * KiB;
  const char* areas[] = {"coast", "forest", "harbour", "mines", "peaks", "ruins", "town", "vault"};
  const char* languages[] = {"de", "en", "es", "fr", "pt"};

  // The steps below add up to 3094 files: 2940 with content drawn for them alone, 100 common
  // sounds, 24 licences and 30 empty files. The 3200 reserved above covers them.
  add("Kestrune Demo.exe", 24 * MiB);
  for (int i = 0; i < 24; ++i) add("bin/module" + num(i, 2) + ".dll", spread(64 * KiB, 6 * MiB));
  for (int i = 0; i < 10; ++i) add("data/packs/pak" + num(i, 3) + ".pak", 10 * MiB + rng() % (6 * MiB));
  for (const char* area : areas) {
    for (int i = 0; i < 200; ++i)
      add("data/textures/" + std::string(area) + "/t" + num(i, 4) + ".dds", spread(8 * KiB, 96 * KiB));
  }
  for (int i = 0; i < 300; ++i) add("data/shaders/sh" + num(i, 4) + ".bin", spread(2 * KiB, 32 * KiB));
  for (int i = 0; i < 400; ++i) add("data/audio/sfx/s" + num(i, 4) + ".ogg", spread(4 * KiB, 64 * KiB));
  for (const char* language : languages) {
    for (int i = 0; i < 120; ++i)
      add("data/audio/voice/" + std::string(language) + "/v" + num(i, 4) + ".ogg", spread(16 * KiB, 128 * KiB));
    add("data/localization/" + std::string(language) + "/strings.json", 200 * KiB + rng() % (50 * KiB));
  }
  // Paths that share one object: sounds common to every language, licence
  // copies, empty placeholders.
  std::vector<std::string> common;
  // Drawn once, ahead of the language loop, so 20 contents serve 100 paths.
  for (int i = 0; i < 20; ++i) common.push_back(random_bytes(rng, spread(8 * KiB, 64 * KiB)));
  for (const char* language : languages) {
    for (int i = 0; i < 20; ++i)
      files.emplace_back("data/audio/voice/" + std::string(language) + "/common/c" + num(i, 2) + ".ogg",
                         common[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < 12; ++i) {
    std::string text;
    // The text grows by whole sentences and may end a little past this size. The number in the
    // sentence keeps the twelve licences apart, while each one's two paths share the same text.
    const std::uint64_t size = spread(2 * KiB, 20 * KiB);
    while (text.size() < size) text += "Licence " + num(i, 2) + " of the Kestrune demo release. ";
    files.emplace_back("licenses/LICENSE-" + num(i, 2) + ".txt", text);
    files.emplace_back("redist/licenses/LICENSE-" + num(i, 2) + ".txt", std::move(text));
  }
  for (int i = 0; i < 30; ++i) files.emplace_back("data/cache/p" + num(i, 2) + "/.keep", std::string());
  return files;
}

std::vector<std::pair<std::string, std::string>> derive_release_files(
    const std::vector<std::pair<std::string, std::string>>& base, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // With seed 3, positions 3, 11, 19 and 27 change while 7 and 23 are removed. The two rules
  // cannot meet, because removed positions lie four away from changed ones, counted modulo 8.
  const std::size_t offset = seed % 8;
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(base.size() + 2 * std::max<std::size_t>(1, base.size() / 16));
  std::vector<std::size_t> kept;  // positions in `files` of unchanged files
  bool renamed = false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto& [path, bytes] = base[i];
    if (i % 16 == (offset + 4) % 16) continue;  // removed
    if (i % 8 == offset) {
      std::string changed = bytes;
      if (i % 16 == offset && !changed.empty()) {
        // The mask runs from 1 to 255, so the byte is sure to differ. The right side of ^= is
        // evaluated first, so the mask is drawn before the position.
        changed[rng() % changed.size()] ^= static_cast<char>(1 + rng() % 255);  // same size
      } else {
        // Reached by the other half of the changed files, such as position 11 for seed 3, and by
        // empty files, which have no byte to flip.
        changed += "changed by release " + std::to_string(seed);
      }
      files.emplace_back(path, std::move(changed));
      continue;
    }
    std::string name = path;
    const std::size_t last = name.rfind('/') + 1;  // npos + 1 == 0
    // Takes the first kept file with a lower-case ASCII letter after its last slash:
    // "data/dir0/file0.bin" becomes "data/dir0/File0.bin".
    if (!renamed) {
      const auto letter = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(last), name.end(),
                                       [](char c) { return c >= 'a' && c <= 'z'; });
      if (letter != name.end()) {
        *letter = static_cast<char>(*letter - 'a' + 'A');
        renamed = true;
      }
    }
    kept.push_back(files.size());
    files.emplace_back(std::move(name), bytes);
  }
  const std::string added = "kestrune-added-" + std::to_string(seed) + "/";
  // An empty base still gets one new file; a base of 100 gets 6 new files and 6 copies.
  const std::size_t count = std::max<std::size_t>(1, base.size() / 16);
  for (std::size_t i = 0; i < count; ++i) {
    files.emplace_back(added + "new" + std::to_string(i) + ".bin", random_bytes(rng, 64 + rng() % 4096));
    if (!kept.empty()) {
      // kept was filled before this loop, so a copy repeats content carried over from the base,
      // not that of a changed or added file.
      std::string copied = files[kept[rng() % kept.size()]].second;
      files.emplace_back(added + "copy" + std::to_string(i) + ".bin", std::move(copied));
    }
  }
  return files;
}

std::vector<std::pair<std::string, std::string>> release_files_from_directory(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // This test follows links, so a link to a regular file is read as that file, while links to
    // folders are not entered.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.emplace_back(fs::relative(entry.path(), root).generic_string(), std::move(bytes));
  }
  // Directory order is unspecified; sorting by path gives the same tree the same file order, and
  // so the same manifest order, on each run.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kestrune::testing
