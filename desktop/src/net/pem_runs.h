// A PEM text of many blocks read in a few runs side by side. OpenSSL takes
// about half a millisecond to read one certificate: the built-in roots, a
// hundred and more, took most of a tenth of a second on one thread, and a
// command's first connection waited for them.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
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

// The same, the text cut into at most `runs` pieces, each just before a
// line that begins a block (where the whole text's reading begins each
// block anyway), each read on a thread of its own: the pieces' blocks in
// the text's order. None when a piece does not read.
std::vector<X509Infos> read_pem_infos_in_runs(std::string_view pem, std::size_t runs);

}  // namespace kestrune::net
