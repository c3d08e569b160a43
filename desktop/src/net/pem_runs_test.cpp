/*
 * Checks that PEM text read in pieces yields the same certificates as the text read whole, and
 * that one bad block voids the entire result. The whole read is the reference, compared by count,
 * order and content.
 */
#include "net/pem_runs.h"

#include <gtest/gtest.h>

#include <string>

#include "net/transport.h"

namespace kestrune::net {
namespace {

// The pointers are borrowed and last only as long as `pieces`. An entry without a certificate
// gives a null pointer here, which the test rules out before comparing.
std::vector<X509*> certificates(const std::vector<X509Infos>& pieces) {
  std::vector<X509*> out;
  for (const X509Infos& infos : pieces) {
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) out.push_back(sk_X509_INFO_value(infos.get(), i)->x509);
  }
  return out;
}

TEST(PemRuns, TheBuiltInRootsReadInRunsAreTheWholeTextsInItsOrder) {
  std::vector<X509Infos> whole;
  whole.push_back(read_pem_infos(builtin_roots_pem()));
  ASSERT_NE(whole.front(), nullptr);
  const std::vector<X509*> expected = certificates(whole);
  ASSERT_EQ(expected.size(), builtin_root_count());
  // The outer values test the limits: 0 is raised to one run, and 100000 is lowered to the number
  // of blocks, which leaves one block in each piece.
  for (const std::size_t runs :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{100000}}) {
    const std::vector<X509Infos> pieces = read_pem_infos_in_runs(builtin_roots_pem(), runs);
    const std::vector<X509*> read = certificates(pieces);
    ASSERT_EQ(read.size(), expected.size()) << runs;
    for (std::size_t i = 0; i < read.size(); ++i) {
      ASSERT_NE(read[i], nullptr);
      EXPECT_EQ(X509_cmp(read[i], expected[i]), 0) << runs << " runs, certificate " << i;
    }
  }
}

TEST(PemRuns, OneBlockThatDoesNotReadLeavesNone) {
  const std::string pem(builtin_roots_pem());
  // Searching from 1 steps over a block that begins at the very start of the text.
  const std::size_t second = pem.find("-----BEGIN ", 1);
  ASSERT_NE(second, std::string::npos);
  // A block that does not parse, among the others (and in a piece of its own).
  const std::string spoiled = pem.substr(0, second) +
                              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" +
                              pem.substr(second);
  EXPECT_EQ(read_pem_infos(spoiled), nullptr);
  for (const std::size_t runs : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    EXPECT_TRUE(read_pem_infos_in_runs(spoiled, runs).empty()) << runs;
  }
  // "-----BEGIN " inside a line begins no block: nothing is cut there.
  const std::vector<X509Infos> text_only = read_pem_infos_in_runs("a line -----BEGIN x\n", 8);
  ASSERT_EQ(text_only.size(), 1u);
  // Zero means an empty stack was read; OpenSSL gives -1 for a null one.
  EXPECT_EQ(sk_X509_INFO_num(text_only.front().get()), 0);
}

}  // namespace
}  // namespace kestrune::net
