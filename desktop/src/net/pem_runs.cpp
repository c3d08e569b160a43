/*
 * Parses PEM text with OpenSSL, either whole or cut into pieces that are parsed side by side. The
 * cutter finds where blocks begin, shares them out evenly and gives each piece its own result
 * slot, so the text's order is kept without a lock. The pieces are views into the caller's text,
 * not copies.
 */
#include "net/pem_runs.h"

#include <openssl/pem.h>

#include <algorithm>

#include "common/threads.h"

namespace kestrune::net {

X509Infos read_pem_infos(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509Infos infos(PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return infos;
}

std::vector<X509Infos> read_pem_infos_in_runs(std::string_view pem, std::size_t runs) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<std::size_t> blocks;  // where each block's first line begins
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    if (at == 0 || pem[at - 1] == '\n') blocks.push_back(at);
  }
  // No more runs than blocks, so the cuts strictly increase. With 10 blocks and 3 runs they fall
  // at blocks 3 and 6, for pieces of 3, 3 and 4.
  runs = std::clamp<std::size_t>(runs, 1, std::max<std::size_t>(blocks.size(), 1));
  // Piece i begins at block i * blocks / runs; the first at the text's start.
  std::vector<std::string_view> pieces;
  pieces.reserve(runs);
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= runs; ++i) {
    const std::size_t end = i < runs ? blocks[i * blocks.size() / runs] : pem.size();
    pieces.push_back(pem.substr(begin, end - begin));
    begin = end;
  }
  std::vector<X509Infos> infos(pieces.size());
  split_across_threads(pieces.size(), pieces.size(), [&](std::size_t i) { infos[i] = read_pem_infos(pieces[i]); });
  if (std::any_of(infos.begin(), infos.end(), [](const X509Infos& read) { return read == nullptr; })) return {};
  return infos;
}

}  // namespace kestrune::net
