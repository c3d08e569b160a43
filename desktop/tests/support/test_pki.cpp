/*
 * Makes a short-lived certificate authority and the TLS server certificates it signs, with a fresh
 * P-256 key for each. The CA's constructor builds a self-signed root, and issue_server() names
 * that root as issuer and signs with its key. In both, signing comes after the names and
 * extensions, because the signature covers them. A failure to make a key, build an extension or
 * sign throws.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kestrune::testing {

void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context carries the issuer because an authority key identifier is taken from the issuer's
// certificate; for the root, issuer and subject are the same. X509_add_ext stores a copy, so the
// extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear (0xFF becomes 0x7F) the serial fits 16 bytes in DER, which would
  // otherwise put a zero byte in front to keep it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before the system time to 24 hours after it; a test's own clock has no
  // effect on this.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This name is the certificate's own, not a copy, so the added entry needs no setting back.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name) {
  key_ = new_key();
  certificate_ = new_certificate(key_.get(), common_name);
  X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
  add_extension(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate_.get(), certificate_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashed from the public key, which must be set by now. Server certificates refer to it in their
  // authority key identifier, where "keyid:always" makes a missing one an error.
  add_extension(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(certificate_.get(), key_.get(), EVP_sha256()) == 0) fail("CA signature");
  certificate_pem_ = to_pem(certificate_.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

ServerCredentials TestCertificateAuthority::issue_server(const std::vector<std::string>& dns_names,
                                                         const std::vector<std::string>& ip_addresses) const {
  ServerCredentials out;
  out.key = new_key();
  out.certificate = new_certificate(out.key.get(), dns_names.empty() ? "localhost" : dns_names[0]);
  X509_set_issuer_name(out.certificate.get(), X509_get_subject_name(certificate_.get()));
  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_extension(out.certificate.get(), certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(out.certificate.get(), certificate_.get(), NID_key_usage,
                "critical,digitalSignature,keyEncipherment");
  add_extension(out.certificate.get(), certificate_.get(), NID_ext_key_usage, "serverAuth");
  add_extension(out.certificate.get(), certificate_.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_extension(out.certificate.get(), certificate_.get(), NID_subject_alt_name, san);
  if (X509_sign(out.certificate.get(), key_.get(), EVP_sha256()) == 0) fail("server signature");
  out.certificate_pem = to_pem(out.certificate.get());
  out.key_pem = key_to_pem(out.key.get());
  return out;
}

std::vector<std::string> default_test_host_names() {
  return {"api.kestrune.test",
          "objects.kestrune.test",
          "objects-1.kestrune.test",
          "objects-2.kestrune.test",
          "objects-3.kestrune.test",
          "objects-4.kestrune.test",
          "localhost"};
}

}  // namespace kestrune::testing
