/*
 * Tests the manifest checks from the envelope down to the single path. The first test starts from
 * one valid signed envelope, changes it case by case, and compares the outcome and the single
 * diagnostic line, which also fixes the order in which failures are judged. The second calls the
 * path check directly. Values that a file record cannot hold are put into the JSON text instead
 * and signed there.
 */
#include "download_api/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "common/sha256.h"
#include "support/release_builder.h"
#include "support/test_env.h"
#include "support/typed_values.h"

namespace kestrune::download_api {
namespace {

constexpr ObjectId kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr ObjectId kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The third group starts with 1, the UUID version, where the two ids above have 4. It stays a
// string because ObjectId refuses it.
const std::string kIdV1 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Must stay above kSha, which is built from it: objects in one source file are initialised from
// top to bottom.
const std::string kShaText = std::string(64, 'a');
const Sha256Digest kSha = testing::digest(kShaText);

std::vector<FileRecord> two_files() {
  // The second file has size 0, so an empty file is covered as a valid entry.
  return {FileRecord{"bin/game.exe", kId1, kSha, 10},
          FileRecord{"data/a.pak", kId2, testing::digest(std::string(64, 'b')), 0}};
}

// The canonical text of `files` with one text put in place of another, for
// values that no file record can hold.
std::string with_text(const std::vector<FileRecord>& files, const std::string& from, const std::string& to) {
  std::string text = testing::canonical_manifest_json(files);
  // Replaces the first occurrence only. `from` must occur in the text; otherwise find returns npos
  // and replace throws.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ReleaseManifest, EachCheckFailsWithItsLineAndTheFirstFailureDecides) {
  testing::ManifestSigner signer;
  testing::ManifestSigner other;
  const ManifestPublicKey key{signer.public_key()};
  const ManifestWire valid = testing::sign_manifest_text(signer, testing::canonical_manifest_json(two_files()));

  // Signs the given text anew, so digest and signature both hold and the case reaches the parser
  // and the checks after it.
  auto signed_text = [&](std::string text) { return testing::sign_manifest_text(signer, std::move(text)); };
  // Gives well-formed base64 of arbitrary bytes, for cases about the decoded length or the
  // signature's value.
  auto with_signature_bytes = [&](std::string bytes) {
    ManifestWire w = valid;
    w.signature = base64::encode(bytes);
    return w;
  };
  // Alters a copy of the valid envelope without signing it again, so whatever the change breaks
  // stays broken.
  auto changed = [&](const std::function<void(ManifestWire&)>& change) {
    ManifestWire w = valid;
    change(w);
    return w;
  };
  // Becomes the valid signature with the group order added to S, its bytes 32 to 63. The curve
  // equation still holds, so only the range rule on S can refuse it.
  std::string malleated = *base64::decode(valid.signature);
  {
    static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      // The cast is needed because char may be signed: 0xed would otherwise enter the sum as a
      // negative number.
      const unsigned sum = static_cast<std::uint8_t>(malleated[32 + i]) + kL[i] + carry;
      malleated[32 + i] = static_cast<char>(sum & 0xFF);
      carry = sum >> 8;
    }
  }

  struct Case {
    std::string name;
    ManifestWire wire;
    // A prefix is enough, since some lines end in a computed digest or in a message from the
    // parser or the verifier.
    std::string line;  // the line written (a prefix of it)
  };
  // Several cases sit on a limit. 1,536 bytes encode to exactly 2,048 characters, which passes the
  // length check and then fails for not being 64 bytes. A real signature has 88 characters ending
  // in two '=', and cutting those two gives the case without padding. Where both the document and
  // the signature are bad, the digest line is expected, because the digest is judged first.
  const std::vector<Case> cases = {
      {"valid", valid, "DEBUG_MANIFEST_SUCCESS: files count=2"},
      {"no files", signed_text(R"({"schemaVersion":1,"files":[]})"), "DEBUG_MANIFEST_SUCCESS: files count=0"},
      {"trailing blanks in the document", signed_text(testing::canonical_manifest_json(two_files()) + " \r\n\t"),
       "DEBUG_MANIFEST_SUCCESS: files count=2"},
      {"envelope version 2", changed([](ManifestWire& w) { w.schemaVersion = 2; }),
       "DEBUG_MANIFEST_FAIL: schema_version=2"},
      {"upper-case digest", changed([](ManifestWire& w) {
         // toupper is defined only for unsigned char values and EOF, hence the inner cast.
         for (auto& c : w.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "DEBUG_MANIFEST_FAIL: sha256 invalid: "},
      {"63 digits", changed([](ManifestWire& w) { w.sha256.pop_back(); }), "DEBUG_MANIFEST_FAIL: sha256 invalid: "},
      {"65 digits", changed([](ManifestWire& w) { w.sha256 += 'a'; }), "DEBUG_MANIFEST_FAIL: sha256 invalid: "},
      {"empty signature", changed([](ManifestWire& w) { w.signature.clear(); }),
       "DEBUG_MANIFEST_FAIL: signature len=0"},
      {"2049-byte signature", changed([](ManifestWire& w) { w.signature = std::string(2049, 'A'); }),
       "DEBUG_MANIFEST_FAIL: signature len=2049"},
      {"2048-byte base64 signature", with_signature_bytes(std::string(1536, 'x')),
       "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"document changed, signature malformed", changed([](ManifestWire& w) {
         w.canonicalJson[2] = 'X';
         // Short enough for the length check but not base64, so the signature is bad as well and
         // the expected line shows which failure is judged first.
         w.signature = "!!";
       }),
       "DEBUG_MANIFEST_FAIL: digest mismatch: computed="},
      {"document changed, signed by another key", changed([&](ManifestWire& w) {
         w.canonicalJson[2] = 'X';
         // A genuine signature over the changed text, but by the wrong key. The digest in the
         // envelope still belongs to the old text.
         w.signature = base64::encode(other.sign(w.canonicalJson));
       }),
       "DEBUG_MANIFEST_FAIL: digest mismatch: computed="},
      {"digest of other bytes", changed([](ManifestWire& w) { w.sha256 = Sha256::hex("other"); }),
       "DEBUG_MANIFEST_FAIL: digest mismatch: computed="},
      {"signature without padding", changed([](ManifestWire& w) { w.signature.resize(w.signature.size() - 2); }),
       "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"line break in signature", changed([](ManifestWire& w) { w.signature.insert(40, "\n"); }),
       "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"URL-safe alphabet", changed([](ManifestWire& w) { w.signature[0] = '-'; }),
       "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"63-byte signature", with_signature_bytes(std::string(63, 'x')),
       "DEBUG_MANIFEST_FAIL: signature base64/slice decode failed"},
      {"signed by another key",
       changed([&](ManifestWire& w) { w.signature = base64::encode(other.sign(w.canonicalJson)); }),
       "DEBUG_MANIFEST_FAIL: signature verify failed: "},
      {"S + L", with_signature_bytes(malleated), "DEBUG_MANIFEST_FAIL: signature verify failed: "},
      {"text after the document", signed_text(testing::canonical_manifest_json(two_files()) + " x"),
       "DEBUG_MANIFEST_FAIL: canonical_json syntax error: "},
      {"document without files", signed_text(R"({"schemaVersion":1})"),
       "DEBUG_MANIFEST_FAIL: canonical_json data error: "},
      {"document version 2", signed_text(testing::canonical_manifest_json(two_files(), 2)),
       "DEBUG_MANIFEST_FAIL: parsed schema_version != 1"},
      {"first bad file stops the check",
       signed_text(testing::canonical_manifest_json(
           {FileRecord{"ok", kId1, kSha, 1}, FileRecord{"../up", kId2, kSha, 5}, FileRecord{"/x", kId1, kSha, 0}})),
       "DEBUG_MANIFEST_FAIL: validate_manifest_file failed on file FileRecord { path: \"../up\", "
       "storage_object_id: \"" +
           kId2.str() + "\", sha256: \"" + kShaText + "\", size_bytes: 5 }: InvalidResponse"},
      {"object id of version 1", signed_text(with_text({FileRecord{"ok", kId1, kSha, 1}}, kId1.str(), kIdV1)),
       "DEBUG_MANIFEST_FAIL: canonical_json data error: "},
      {"digest in upper case",
       signed_text(with_text({FileRecord{"ok", kId1, kSha, 1}}, kShaText, std::string(64, 'A'))),
       "DEBUG_MANIFEST_FAIL: canonical_json data error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so the lines counted below come from this one call.
    testing::TestEnv env;
    auto result = verify_release_manifest(key, c.wire, env);
    const auto lines = env.lines();
    // Stops the test when there is no line, because the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    // The expected result follows from the expected line, so the table needs no separate flag.
    const bool ok = c.line.starts_with("DEBUG_MANIFEST_SUCCESS");
    EXPECT_EQ(result.has_value(), ok);
    if (!ok) {
      // Callers get the same error for each failed check; only the diagnostic line tells them
      // apart.
      EXPECT_EQ(result.error(), ApiError::InvalidResponse);
    }
  }
  testing::QuietEnv quiet;
  // The table sees only the number of files. This compares the records themselves, with their
  // order and fields.
  EXPECT_EQ(verify_release_manifest(key, valid, quiet)->files, two_files());
}

TEST(ReleaseManifest, FileEntriesFollowThePathRules) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The dot rules apply to whole components, so "...", ".kestrune" and a name ending in a dot
  // pass. The lengths 1,024 and 1,025 sit on either side of the limit. The last case gives its
  // length, since a plain literal would end at the NUL and become the valid path "a".
  const std::vector<Case> cases = {
      {"game.exe", true},
      {"a/b/c.txt", true},
      {"a/.../b", true},
      {".kestrune/x", true},
      {"name with spaces/x", true},
      {"ends in dot.", true},
      {"ends in space ", true},
      {"ends in colon:", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"", false},
      {"/absolute", false},
      {"dir/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Id, digest and size are the same valid values throughout, so the path alone decides.
    EXPECT_EQ(validate_manifest_file(FileRecord{c.path, kId1, kSha, 1}).has_value(), c.valid);
  }
  EXPECT_TRUE(validate_manifest_file(FileRecord{"a", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", kSha, 0}));
  // Ids and digests are checked where the manifest is read: no file record
  // holds a version-1 id or a digest in upper case.
  EXPECT_FALSE(ObjectId::from_text(kIdV1));
  // 'A' is a hexadecimal digit and the length is right, so only the lower-case rule can refuse
  // this text.
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(64, 'A')));
}

}  // namespace
}  // namespace kestrune::download_api
