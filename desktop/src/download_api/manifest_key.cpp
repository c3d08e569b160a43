/*
 * Turns configured key text into 32 bytes that encode a point of Ed25519, and checks signatures
 * with such a key. Parsing strips the wrappings, decodes PEM or bare base64 to DER, compares the
 * start with a fixed prefix and tests the rest with big-number arithmetic. Verification checks the
 * range of S itself and leaves the curve equation to OpenSSL. Failed OpenSSL steps in verification
 * empty its error queue, so that old entries do not describe a later failure.
 */
#include "download_api/manifest_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "common/base64.h"
#include "common/text.h"

namespace kestrune::download_api {
namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits, 32 bytes) }.
// DER has one encoding per value, so an Ed25519 SubjectPublicKeyInfo without
// parameters is exactly these 12 bytes followed by the key.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Makes one pass over the original text and never searches what it inserted. `from` must not be
// empty, or `pos` would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string remove_unicode_whitespace(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, so start to pos spans all its bytes and a
    // multi-byte character is kept or dropped whole.
    const auto cp = text::next_code_point(s, pos);
    if (!cp) return std::string(s);  // cannot happen: the text is valid UTF-8
    if (!text::is_unicode_whitespace(*cp)) out.append(s.substr(start, pos - start));
  }
  return out;
}

// One PEM block labelled PUBLIC KEY, with nothing but white space around it
// and only white space inside its body besides the base64 text.
std::optional<std::string> decode_pem_public_key(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  if (!text.starts_with(kBegin)) return std::nullopt;
  text.remove_prefix(kBegin.size());
  const std::size_t label_end = text.find(kDashes);
  if (label_end == std::string_view::npos || text.substr(0, label_end) != "PUBLIC KEY") {
    return std::nullopt;
  }
  text.remove_prefix(label_end + kDashes.size());
  const std::size_t end = text.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, end);
  std::string_view tail = text.substr(end + kEnd.size());
  // Exact comparison works because the caller has trimmed the end. Anything after the end
  // boundary, such as a second block, is refused here.
  if (tail != "PUBLIC KEY-----") return std::nullopt;
  // The body must start on a new line after the begin boundary.
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
  // The caller has already turned CR LF and written-out line breaks into '\n', so this one
  // character is enough to test.
  if (!body.starts_with('\n')) return std::nullopt;
  std::string compact;
  for (const char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    compact += c;
  }
  return base64::decode(compact);
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// BN_dec2bn allocates the number when given a null pointer. On failure the result stays null,
// which the caller tests for.
Bn bn_from_dec(const char* dec) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, dec);
  return Bn(b);
}

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The bytes are little-endian, so the comparison starts at index 31, the most significant, and the
// first difference decides: a top byte of 0x0f is below L's 0x10 whatever follows.
bool is_canonical_scalar(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kGroupOrder[static_cast<std::size_t>(i)]) return true;
    if (s[i] > kGroupOrder[static_cast<std::size_t>(i)]) return false;
  }
  return false;  // equal to L
}

std::string openssl_error_text() {
  // Takes the oldest queued error, then drops the rest so that they cannot be attributed to a
  // later call. Zero means the queue was empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "verification error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

}  // namespace

std::string ed25519_spki_der(const std::array<std::uint8_t, 32>& key) {
  std::string der(kSpkiPrefix.begin(), kSpkiPrefix.end());
  der.append(key.begin(), key.end());
  return der;
}

// Solves the curve equation for x^2 = (y^2 - 1) / (d*y^2 + 1) mod p and asks whether that value
// has a square root. The root itself is never computed.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& encoded) {
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  if (!ctx) return false;
  std::array<std::uint8_t, 32> y_bytes = encoded;
  // The top bit of the last byte is the sign of x, not part of y, and must be cleared before y is
  // read as a number.
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  Bn p(BN_new());
  Bn one(BN_new());
  Bn u(BN_new()), v(BN_new()), y2(BN_new()), x2(BN_new()), e(BN_new()), r(BN_new());
  Bn num = bn_from_dec("121665");
  Bn den = bn_from_dec("121666");
  Bn d(BN_new());
  // All allocations are tested together, before the first of them is used.
  if (!y || !p || !one || !u || !v || !y2 || !x2 || !e || !r || !num || !den || !d) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // After masking, y can be as large as 2^255 - 1, so the 19 values from p upwards would be second
  // encodings of 0 to 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // non-canonical y

  BN_CTX* c = ctx.get();
  // Each step runs only if the ones before it succeeded. `den` is overwritten by its own inverse,
  // so the next line multiplies instead of dividing.
  bool ok = BN_mod_inverse(den.get(), den.get(), p.get(), c) != nullptr;
  ok = ok && BN_mod_mul(d.get(), num.get(), den.get(), p.get(), c);
  // The product lies between 1 and p - 1, so p minus it is the negated value, already reduced.
  ok = ok && BN_sub(d.get(), p.get(), d.get());  // negate
  ok = ok && BN_mod_sqr(y2.get(), y.get(), p.get(), c);
  ok = ok && BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), c);
  ok = ok && BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c);
  ok = ok && BN_mod_add(v.get(), v.get(), one.get(), p.get(), c);
  // The divisor is never zero mod p: -1 is a square in this field and d is not, so d*y^2 cannot
  // equal -1.
  ok = ok && BN_mod_inverse(v.get(), v.get(), p.get(), c) != nullptr;
  ok = ok && BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), c);
  if (!ok) return false;
  if (BN_is_zero(x2.get())) return !sign;  // x = 0 has no negative form
  // Euler's criterion: x^2 has a square root iff x2^((p-1)/2) = 1.
  ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get());
  ok = ok && BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), c);
  // A non-square gives p - 1 instead of 1. For a nonzero x both sign bits are valid, since x and p
  // - x differ in parity.
  return ok && BN_is_one(r.get());
}

std::expected<ManifestPublicKey, ApiError> parse_manifest_public_key(std::string_view input) {
  const auto invalid = std::unexpected(ApiError::ManifestPublicKeyInvalid);
  // Comes first because the trimming and the code-point steps below work on valid UTF-8.
  if (!text::is_valid_utf8(input)) return invalid;

  std::string_view view = text::trim_unicode_whitespace(input);
  while (view.starts_with(kBom)) view.remove_prefix(kBom.size());
  view = text::trim_unicode_whitespace(view);
  // The length test keeps a lone quote from being taken as both ends of a pair. An unmatched quote
  // stays in the text and makes decoding fail.
  if (view.size() >= 2 && view.front() == view.back() && (view.front() == '"' || view.front() == '\'')) {
    view = view.substr(1, view.size() - 2);
  }
  std::string s(view);
  replace_all(s, "\r\n", "\n");
  // The two characters backslash and n become a real line break. A written-out "\r\n" turns into
  // backslash-r plus a break here, and the next line removes the backslash-r.
  replace_all(s, "\\n", "\n");
  replace_all(s, "\\r", "");
  // A written-out break at the end has only now become white space, and decode_pem_public_key
  // needs the text to end with its boundary.
  s = std::string(text::trim_unicode_whitespace(s));

  std::optional<std::string> der;
  // Text with another label, such as RSA PUBLIC KEY, takes the base64 branch and fails there on
  // its dashes.
  if (s.find("BEGIN PUBLIC KEY") != std::string::npos) {
    der = decode_pem_public_key(s);
  } else {
    der = base64::decode(remove_unicode_whitespace(s));
  }
  // The size is tested first, so the comparison and the copy below stay inside the 44 bytes. An
  // X25519 key has the same length but 0x6e at index 8, where 0x70 is required.
  if (!der || der->size() != kSpkiPrefix.size() + 32 ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der->begin(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return invalid;
  }
  ManifestPublicKey key;
  for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>((*der)[kSpkiPrefix.size() + i]);
  if (!is_ed25519_point(key.bytes)) return invalid;
  return key;
}

std::expected<void, std::string> verify_ed25519(const ManifestPublicKey& key, std::string_view message,
                                                const Ed25519Signature& signature) {
  // OpenSSL refuses a non-canonical S as well; checking it here keeps the
  // acceptance rule independent of the library's version.
  if (!is_canonical_scalar(signature.data() + 32)) {
    return std::unexpected(std::string("signature error: S is not below the group order"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), EVP_PKEY_free);
  if (!pkey) return std::unexpected(openssl_error_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must be null: Ed25519 does its own hashing and OpenSSL refuses a named
  // digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  // Ed25519 needs the whole message in one call; OpenSSL offers no piecewise update for it.
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (rc == 1) return {};
  // Zero means that the signature does not match, while a negative result is some other error,
  // described from the queue.
  if (rc == 0) {
    ERR_clear_error();
    return std::unexpected(std::string("signature error: equation does not hold"));
  }
  return std::unexpected(openssl_error_text());
}

}  // namespace kestrune::download_api
