// Trusted roots that OpenSSL is handed one name at a time. Reading a root
// certificate costs OpenSSL about half a millisecond (its public key above
// all): reading the built-in roots, a hundred and more, took a quarter of a
// second of CPU time at every start of the program, and its first
// connection waited for them, while a connection needs one or two.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::net {

struct X509InfosDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using X509Infos = std::unique_ptr<STACK_OF(X509_INFO), X509InfosDeleter>;

// Every block of a PEM text, read the way curl reads a CA blob; none when a
// block does not parse.
X509Infos read_pem_infos(std::string_view pem);

// The certificates of a PEM text, kept as their encoded bytes by the names
// of their subjects, read only when a chain asks for one of those names.
class RootIndex {
 public:
  // None when a block is not a certificate whose subject reads, or there
  // is no block.
  static std::unique_ptr<const RootIndex> of(std::string_view pem);

  std::size_t size() const { return entries_.size(); }

  // Adds to `store` a lookup that, when a chain asks for a certificate by
  // its subject, reads this index's certificates of that subject into the
  // store, where they stay, as if they had been there from the start. The
  // index must outlive the store. False when the lookup cannot be added.
  bool add_lookup_to(X509_STORE* store) const;

 private:
  struct NameDeleter {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
  };
  struct Entry {
    std::unique_ptr<X509_NAME, NameDeleter> subject;
    std::string der;
  };

  static int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found);

  std::vector<Entry> entries_;
};

}  // namespace kestrune::net
