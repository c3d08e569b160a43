// The page's files compiled into the program, keyed by request path, each
// stored Brotli-compressed and expanded anew on every request, with the
// script hashes of the page's content security policy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::window {

struct AssetEntry {
  std::string_view path;  // the request path, with its leading "/"
  std::string_view mime_type;
  std::span<const unsigned char> stored;  // Brotli
  std::size_t plain_size = 0;
};

// The hashes that apply to one page besides those of every page.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct Asset {
  std::string_view mime_type;
  std::string bytes;
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> every_page,
             std::span<const PageHashes> pages)
      : entries_(entries), every_page_(every_page), pages_(pages) {}

  // By exact request path: the plain bytes, expanded into a fresh buffer.
  // None for any other path, and for an entry that fails to expand.
  std::optional<Asset> get(std::string_view path) const;

  // The script hashes for a page: those of every page, then its own.
  std::vector<std::string_view> hashes_for(std::string_view page) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> every_page_;
  std::span<const PageHashes> pages_;
};

// The page of this build, generated from the built page at build time.
const AssetTable& embedded_assets();
// The default window icon: 48 x 48 pixels of straight RGBA, rows top down.
std::span<const unsigned char> embedded_window_icon();

// Expands Brotli data that must come to exactly `plain_size` bytes.
std::optional<std::string> expand(std::span<const unsigned char> stored, std::size_t plain_size);

}  // namespace kestrune::window
