/*
 * Tests key parsing, the curve-point rule and signature checking with freshly made signers and
 * hand-built encodings. The helpers produce the inputs: PEM text with a chosen label, byte arrays
 * from hexadecimal, and a signature whose S is raised by the group order. One helper asks OpenSSL
 * directly, so that the library's own answer can be compared with that of verify_ed25519.
 */
#include "download_api/manifest_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base64.h"
#include "platform/config.h"
#include "support/release_builder.h"

namespace kestrune::download_api {
namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The step past the inserted text matters: turning "\n" into "\r\n" would otherwise find the
  // same line feed again and never end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string pem_of(std::string_view der, std::string_view label = "PUBLIC KEY") {
  return "-----BEGIN " + std::string(label) + "-----\n" + base64::encode(der) + "\n-----END " + std::string(label) +
         "-----\n";
}

// Needs 64 digits, two for each byte, in storage order. Ed25519 numbers are little-endian, so
// "0200...00" is 2.
std::array<std::uint8_t, 32> bytes_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(ManifestPublicKey, AcceptsTheFormsPeoplePasteAndNothingElse) {
  testing::ManifestSigner signer;
  const std::string pem = signer.public_key_pem();
  const std::string der = ed25519_spki_der(signer.public_key());
  const std::string b64 = base64::encode(der);
  // The DER has 44 bytes, 14 groups of three and two left over, so its base64 is 60 characters
  // with one '=' at the end. The case without padding relies on that character being there to
  // remove.
  ASSERT_EQ(b64.back(), '=');
  const std::string body_line = pem.substr(pem.find('\n') + 1, 60);

  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Has the same length as an Ed25519 key, so the comparison of the prefix has to refuse it.
  std::string x25519 = der;
  x25519[8] = 0x6e;  // OID 1.3.101.110
  // NULL parameters (05 00) add two bytes, so both sequence lengths grow by two: 0x2a to 0x2c and
  // 0x05 to 0x07. The explicit 14 keeps the zero bytes, at which a plain literal would end.
  // der.substr(12) is the bare key.
  std::string with_null_params = std::string("\x30\x2c\x30\x07\x06\x03\x2b\x65\x70\x05\x00\x03\x21\x00", 14) +
                                 der.substr(12);
  const std::vector<Case> cases = {
      {"PEM", pem, true},
      {"in quotation marks", "\"" + pem + "\"", true},
      {"in apostrophes", "'" + pem + "'", true},
      {"after two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + pem, true},
      {"with CR LF line ends", replace_all(pem, "\n", "\r\n"), true},
      {"on one line with \\n", replace_all(pem, "\n", "\\n"), true},
      {"on one line with \\r\\n", replace_all(pem, "\n", "\\r\\n"), true},
      {"with surrounding blanks", "  \t" + pem + " \u3000", true},
      {"bare base64", b64, true},
      {"bare base64 over lines with blanks", "  " + b64.substr(0, 20) + "\n" + b64.substr(20) + "  ", true},
      {"bare base64 with an ideographic space inside", b64.substr(0, 10) + "\u3000" + b64.substr(10), true},
      {"quote at the start only", "\"" + pem, false},
      {"mismatched quotes", "\"" + pem + "'", false},
      {"bare base64 without padding", b64.substr(0, b64.size() - 1), false},
      {"another label", pem_of(der, "RSA PUBLIC KEY"), false},
      {"begin and end labels differ", "-----BEGIN PUBLIC KEY-----\n" + body_line + "\n-----END PRIVATE KEY-----\n",
       false},
      {"X25519 key", pem_of(x25519), false},
      {"Ed25519 key with parameters", pem_of(with_null_params), false},
      {"trailing byte after the DER", pem_of(der + std::string(1, '\0')), false},
      {"empty", "", false},
      {"blanks", " \n ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_manifest_public_key(c.text);
    EXPECT_EQ(key.has_value(), c.accepted);
    // An accepted form must also yield the signer's own bytes, which shows that stripping the
    // wrappings lost nothing.
    if (key) {
      EXPECT_EQ(key->bytes, signer.public_key());
    } else {
      EXPECT_EQ(key.error(), ApiError::ManifestPublicKeyInvalid);
    }
  }
  // The built-in key goes through the same parser, so a damaged constant shows up here.
  EXPECT_TRUE(parse_manifest_public_key(config::kBuiltinManifestPublicKey).has_value());
}

TEST(ManifestPublicKey, KeyBytesMustEncodeACurvePoint) {
  // y = 1 (the neutral element) is a point; with the sign bit set it is the
  // "negative zero" x, which RFC 8032 refuses; y = p is not canonical.
  const auto identity = bytes_from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  // The last byte, 0x80, holds only the sign bit, so y is still 1 and x is 0.
  const auto negative_zero = bytes_from_hex("0100000000000000000000000000000000000000000000000000000000000080");
  // p is 2^255 - 19, whose lowest byte is 0x100 - 0x13 = 0xed, stored first.
  const auto y_is_p = bytes_from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The standard base point: y = 4/5 mod p, with the sign bit clear.
  const auto base_point = bytes_from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_TRUE(is_ed25519_point(identity));
  EXPECT_TRUE(is_ed25519_point(base_point));
  EXPECT_FALSE(is_ed25519_point(negative_zero));
  EXPECT_FALSE(is_ed25519_point(y_is_p));

  // About half of all y values have no x; y = 2 is one of them.
  const auto y_two = bytes_from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(is_ed25519_point(y_two));
  for (const auto& bytes : {negative_zero, y_is_p, y_two}) {
    // The DER around these bytes is well formed, so the refusal must come from the point check
    // inside the parser.
    EXPECT_FALSE(parse_manifest_public_key(pem_of(ed25519_spki_der(bytes))).has_value());
  }
  EXPECT_TRUE(parse_manifest_public_key(pem_of(ed25519_spki_der(identity))).has_value());
}

// S + L satisfies the same verification equation as S; only the rule that S
// is below L refuses it.
Ed25519Signature add_group_order(Ed25519Signature signature) {
  static constexpr std::array<std::uint8_t, 32> kL = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example, 0x20 + 0xed =
    // 0x10d stores 0x0d and carries 1. With S below L the total is below 2^254, so nothing is
    // carried out of the last byte.
    const unsigned sum = signature[32 + i] + kL[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

// Expects at most 64 bytes, as the copy sets no limit of its own; missing bytes would stay zero.
Ed25519Signature to_signature(std::string_view bytes) {
  Ed25519Signature s{};
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

// Goes round the range check of verify_ed25519 to get the library's answer alone. A failed setup
// or a negative result counts as a refusal.
bool openssl_verifies(const std::array<std::uint8_t, 32>& key, std::string_view message,
                      const Ed25519Signature& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(Ed25519, VerificationFollowsTheAcceptanceRule) {
  testing::ManifestSigner signer;
  testing::ManifestSigner other;
  const ManifestPublicKey key{signer.public_key()};
  const std::string message = R"({"schemaVersion":1,"files":[]})";
  const Ed25519Signature good = to_signature(signer.sign(message));

  EXPECT_TRUE(verify_ed25519(key, message, good).has_value());
  EXPECT_FALSE(verify_ed25519(ManifestPublicKey{other.public_key()}, message, good).has_value());
  // The signature covers exact bytes, so even a blank that means nothing in JSON breaks it.
  EXPECT_FALSE(verify_ed25519(key, message + " ", good).has_value());
  Ed25519Signature bad_r = good;
  // Flips one bit of R, which fills the first 32 bytes; S stays in range, so the refusal does not
  // come from the range check.
  bad_r[0] ^= 1;
  EXPECT_FALSE(verify_ed25519(key, message, bad_r).has_value());

  const Ed25519Signature malleated = add_group_order(good);
  EXPECT_FALSE(verify_ed25519(key, message, malleated).has_value());
  // Asks OpenSSL about the same signature, since the check above is already settled by our own
  // range test.
  EXPECT_FALSE(openssl_verifies(key.bytes, message, malleated)) << "OpenSSL accepts a non-canonical S";

  // Neither the key nor R is tested for small order: with the neutral
  // element as key, R = B and S = 1 verify any message, as the rule says.
  const ManifestPublicKey neutral{
      bytes_from_hex("0100000000000000000000000000000000000000000000000000000000000000")};
  Ed25519Signature trivial{};
  const auto base_point = bytes_from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  std::copy(base_point.begin(), base_point.end(), trivial.begin());
  // S begins at index 32 and is little-endian, so this makes S = 1. The message only affects k,
  // and [k]A is neutral for every k, which leaves [1]B = R.
  trivial[32] = 1;
  EXPECT_TRUE(verify_ed25519(neutral, "any message", trivial).has_value());
}

}  // namespace
}  // namespace kestrune::download_api
