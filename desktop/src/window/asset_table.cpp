/*
 * Looks up embedded files by request path and expands them, and gathers a page's script hashes. A
 * lookup scans the entries in order and passes the first match to expand, whose failure looks the
 * same to the caller as an unknown path.
 */
#include "window/asset_table.h"

#include <brotli/decode.h>

#include <cstdint>

namespace kestrune::window {

std::optional<std::string> expand(std::span<const unsigned char> stored, std::size_t plain_size) {
  // One byte of room more than expected tells a longer stream from a fit.
  std::string plain(plain_size + 1, '\0');
  std::size_t size = plain.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(stored.size(), stored.data(), &size,
                                                             reinterpret_cast<std::uint8_t*>(plain.data()));
  // With plain_size 10 the buffer holds 11: an 11-byte stream succeeds but reports 11, and a
  // longer one fails for want of room.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != plain_size) return std::nullopt;
  plain.resize(plain_size);
  return plain;
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.path != path) continue;
    auto plain = expand(entry.stored, entry.plain_size);
    if (!plain) return std::nullopt;
    return Asset{entry.mime_type, std::move(*plain)};
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::hashes_for(std::string_view page) const {
  std::vector<std::string_view> hashes(every_page_.begin(), every_page_.end());
  for (const PageHashes& p : pages_) {
    // A page without an entry here gets just the shared hashes.
    if (p.page == page) hashes.insert(hashes.end(), p.hashes.begin(), p.hashes.end());
  }
  return hashes;
}

}  // namespace kestrune::window
