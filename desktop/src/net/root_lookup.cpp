#include "net/root_lookup.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <optional>

namespace kestrune::net {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// A buffer that OpenSSL allocated for its caller.
struct OpenSslFree {
  void operator()(void* bytes) const { OPENSSL_free(bytes); }
};
using OpenSslBytes = std::unique_ptr<void, OpenSslFree>;

// The encoded subject of an encoded certificate: its tbsCertificate's sixth
// item, after the optional version, the serial number, the signature's
// algorithm, the issuer and the validity. Only the items' headers are read.
std::optional<std::string_view> subject_of(std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = at + der.size();
  long length = 0;
  int tag = 0, kind = 0;
  // One item's header read at `at`; false when it does not read or gives
  // no length (which no certificate's encoding leaves out).
  const auto header = [&] { return (ASN1_get_object(&at, &length, &tag, &kind, end - at) & 0x81) == 0; };
  // The certificate, then its tbsCertificate: both entered.
  for (int i = 0; i < 2; ++i) {
    if (!header() || tag != V_ASN1_SEQUENCE) return std::nullopt;
  }
  for (int item = 0; item < 6; ++item) {
    const unsigned char* begins = at;
    if (!header()) return std::nullopt;
    if (item == 0 && !(kind == V_ASN1_CONTEXT_SPECIFIC && tag == 0)) ++item;  // no version
    if (item == 5) {
      return std::string_view(reinterpret_cast<const char*>(begins),
                              static_cast<std::size_t>(at + length - begins));
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

X509Infos read_pem_infos(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return nullptr;
  return X509Infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<const RootIndex> RootIndex::of(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return nullptr;
  std::unique_ptr<RootIndex> index(new RootIndex());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const OpenSslBytes held[] = {OpenSslBytes(name), OpenSslBytes(header), OpenSslBytes(data)};
    // Other blocks (keys, lists of revoked certificates) add no root, as
    // when the text is read whole; a certificate with trust settings
    // attached is not kept by its subject alone.
    if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) return nullptr;
    if (std::strcmp(name, PEM_STRING_X509) != 0 && std::strcmp(name, PEM_STRING_X509_OLD) != 0) continue;
    Entry entry{nullptr, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
    const auto subject = subject_of(entry.der);
    if (!subject) return nullptr;
    const auto* at = reinterpret_cast<const unsigned char*>(subject->data());
    entry.subject.reset(d2i_X509_NAME(nullptr, &at, static_cast<long>(subject->size())));
    if (entry.subject == nullptr) return nullptr;
    index->entries_.push_back(std::move(entry));
  }
  // The text's end is the only way out that is no fault.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return nullptr;
  if (index->entries_.empty()) return nullptr;
  return index;
}

bool RootIndex::add_lookup_to(X509_STORE* store) const {
  // Made once and kept for the life of the process: every store's lookup
  // points at it.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("built-in roots by subject");
    if (made != nullptr && X509_LOOKUP_meth_set_get_by_subject(made, &RootIndex::by_subject) != 1) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  if (method == nullptr || store == nullptr) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  // The lookup only reads the index.
  return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, const_cast<RootIndex*>(this)) == 1;
}

int RootIndex::by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* index = static_cast<const RootIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (index == nullptr || store == nullptr) return 0;
  // Every certificate of that subject goes into the store (a root may have
  // been issued again under the same name, with another key), where the
  // chain's building finds them all.
  bool added = false;
  for (const Entry& entry : index->entries_) {
    if (X509_NAME_cmp(entry.subject.get(), name) != 0) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(entry.der.data());
    X509* certificate = d2i_X509(nullptr, &at, static_cast<long>(entry.der.size()));
    if (certificate == nullptr) continue;
    // One already there (another connection asked first) is kept instead.
    added = X509_STORE_add_cert(store, certificate) == 1 || added;
    X509_free(certificate);
  }
  if (!added) return 0;
  // The answer is the store's own certificate, lent (the caller takes its
  // own reference), as the library's own lookups answer.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* lent = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  int answered = 0;
  if (lent != nullptr && X509_OBJECT_set1_X509(found, lent) == 1) {
    X509_free(lent);
    answered = 1;
  }
  X509_STORE_unlock(store);
  return answered;
}

}  // namespace kestrune::net
