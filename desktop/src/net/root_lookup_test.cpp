/*
 * Checks that an index of PEM roots can back certificate verification by loading roots into an
 * OpenSSL store on demand. Each store starts with no certificate, so a verification that succeeds
 * drew its trust from the index, and the store's object count shows what has been loaded. The
 * index is declared before its store, because the lookup points back at it and destruction runs in
 * reverse order.
 */
#include "net/root_lookup.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "net/transport.h"
#include "support/test_pki.h"

namespace kestrune::net {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

// A store that holds nothing but the index's lookup, set up as the
// program's stores are.
Store store_over(const RootIndex& index) {
  Store store(X509_STORE_new());
  EXPECT_TRUE(index.add_lookup_to(store.get()));
  // Lets a chain end at any certificate in the store, not only at a self-signed one.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The outcome of verifying `certificate` against `store`, its dates aside
// (some built-in roots have expired, the test's are fresh).
int verify(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, certificate, nullptr);
  // Set after the init, which sets up the context's parameters afresh.
  X509_STORE_CTX_set_flags(context, X509_V_FLAG_NO_CHECK_TIME);
  const int verified = X509_verify_cert(context);
  const int error = X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  return verified == 1 ? X509_V_OK : error;
}

// Entries that hold no certificate, such as a lone key, are skipped. The pointers are borrowed
// from `infos`, which has to outlive them.
std::vector<X509*> certificates_of(const X509Infos& infos) {
  std::vector<X509*> out;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    if (X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509) out.push_back(certificate);
  }
  return out;
}

int held_in(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(RootLookup, EveryBuiltInRootIsFoundByItsNameOnlyOnceAChainAsksForIt) {
  const auto index = RootIndex::of(builtin_roots_pem());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->size(), builtin_root_count());
  const X509Infos whole = read_pem_infos(builtin_roots_pem());
  ASSERT_NE(whole, nullptr);
  const std::vector<X509*> roots = certificates_of(whole);
  ASSERT_EQ(roots.size(), builtin_root_count());

  Store store = store_over(*index);
  EXPECT_EQ(held_in(store.get()), 0);
  for (std::size_t i = 0; i < roots.size(); ++i) {
    EXPECT_EQ(verify(store.get(), roots[i]), X509_V_OK) << "root " << i;
  }
  // An exact count: every root was loaded, and none was kept twice.
  EXPECT_EQ(held_in(store.get()), static_cast<int>(roots.size()));
}

TEST(RootLookup, FindsEveryRootOfANameAndTheIssuersOfChainsButNoStranger) {
  // These two must yield different certificates for the final count of 3 to hold, since a store
  // keeps only one copy of equal ones.
  const testing::TestCertificateAuthority first("Twice Named Root");
  const testing::TestCertificateAuthority second("Twice Named Root");
  const testing::TestCertificateAuthority other("Other Root");
  const testing::TestCertificateAuthority stranger("Stranger Root");
  const testing::ServerCredentials server = other.issue_server({"api.kestrune.test"});
  // A block that is no certificate adds no root, as when the text is read whole.
  const std::string pem = first.certificate_pem() + server.key_pem + second.certificate_pem() +
                          other.certificate_pem();
  const auto index = RootIndex::of(pem);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->size(), 3u);

  Store store = store_over(*index);
  for (const auto* authority : {&first, &second, &other}) {
    const X509Infos read = read_pem_infos(authority->certificate_pem());
    ASSERT_EQ(certificates_of(read).size(), 1u);
    EXPECT_EQ(verify(store.get(), certificates_of(read).front()), X509_V_OK);
  }
  // The server's certificate is not in the index; it verifies through its issuer, which the loop
  // above has already brought into the store.
  EXPECT_EQ(verify(store.get(), server.certificate.get()), X509_V_OK);

  const X509Infos unknown = read_pem_infos(stranger.certificate_pem());
  EXPECT_NE(verify(store.get(), certificates_of(unknown).front()), X509_V_OK);
  const testing::ServerCredentials stranger_server = stranger.issue_server({"api.kestrune.test"});
  EXPECT_NE(verify(store.get(), stranger_server.certificate.get()), X509_V_OK);
  // The two roots of the shared name came in together when the first was asked for, and the other
  // root on its own, which makes 3. The stranger's name matches no entry, so its failed
  // verifications added nothing.
  EXPECT_EQ(held_in(store.get()), 3);
}

TEST(RootLookup, ATextThatDoesNotReadWholeHasNoIndex) {
  const testing::TestCertificateAuthority authority("A Root");
  const std::string good = authority.certificate_pem();
  std::string trusted = good;
  // Both edge lines change, so that the labels still match each other as "TRUSTED CERTIFICATE"
  // while the encoded bytes stay those of the good certificate.
  for (const std::string_view edge : {"BEGIN ", "END "}) {
    trusted.insert(trusted.find(edge) + edge.size(), "TRUSTED ");
  }
  // A good certificate in front does not help: a later bad block makes the whole index null rather
  // than a partial one.
  for (const std::string& text : {
           std::string(),
           std::string("a comment line\n"),
           good + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
           // Well encoded, but no certificate.
           good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
           // A certificate with trust settings is not taken by its name alone.
           trusted,
       }) {
    EXPECT_EQ(RootIndex::of(text), nullptr) << text;
  }
  // Text outside the blocks is passed over, so the comment line alone gave null above only because
  // no certificate followed it.
  EXPECT_NE(RootIndex::of("a comment line\n" + good), nullptr);
}

}  // namespace
}  // namespace kestrune::net
