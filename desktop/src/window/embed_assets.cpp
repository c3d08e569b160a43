// kestrune-embed-assets: the build step that turns the built page into the
// window's asset table.
//
//   kestrune-embed-assets DIST_DIR WINDOW_ICON OUTPUT_CPP
//
// DIST_DIR must hold exactly the six files of the page, regular files all;
// anything more, less or else stops the build. Each file is stored
// Brotli-compressed; the policy's script hash is the SHA-256 of the plain
// script bundle. WINDOW_ICON is the 48 x 48 window icon as raw RGBA. The
// output is written whole or not at all.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"

namespace {

namespace fs = std::filesystem;

struct PageFile {
  std::string_view path;  // request path
  std::string_view mime_type;
};

// The page's files and how they are served. The names of the script and
// style sheet are fixed by the page's build.
constexpr std::array<PageFile, 6> kPageFiles{{
    {"/index.html", "text/html"},
    {"/assets/index-CUYqo-Ea.js", "text/javascript"},
    {"/assets/index-Ch5dyQgS.css", "text/css"},
    {"/favicon.ico", "image/x-icon"},
    {"/brand/kestrune-logo.png", "image/png"},
    {"/brand/kestrune-manager-icon.png", "image/png"},
}};
constexpr std::string_view kScriptPath = "/assets/index-CUYqo-Ea.js";
constexpr std::string_view kPagePath = "/index.html";
constexpr std::size_t kWindowIconBytes = 48 * 48 * 4;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kestrune-embed-assets: " << message << '\n';
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) fail("cannot read " + path.string());
  return bytes.str();
}

// Every entry under `dist` must be one of the six files or a directory on
// the way to one; links and other kinds are refused.
void check_exact_files(const fs::path& dist) {
  std::set<std::string> expected;
  for (const auto& f : kPageFiles) expected.insert(std::string(f.path));
  std::set<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dist, ec);
  if (ec) fail(dist.string() + " is not a readable directory: " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) fail("cannot list " + dist.string() + ": " + ec.message());
    const fs::file_status status = it->symlink_status();
    const std::string request = "/" + fs::relative(it->path(), dist).generic_string();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) fail(request + " in " + dist.string() + " is not a regular file");
    found.insert(request);
  }
  if (found != expected) {
    std::string message = dist.string() + " must hold exactly the page's six files;";
    for (const auto& f : found) {
      if (!expected.contains(f)) message += " unexpected " + f + ";";
    }
    for (const auto& f : expected) {
      if (!found.contains(f)) message += " missing " + f + ";";
    }
    fail(message);
  }
}

std::string compress(const std::string& plain, std::string_view path) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("cannot compress " + std::string(path));
  }
  out.resize(size);
  return out;
}

void write_bytes(std::ostream& out, std::string_view name, std::string_view bytes) {
  out << "alignas(16) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: kestrune-embed-assets DIST_DIR WINDOW_ICON OUTPUT_CPP");
  const fs::path dist = argv[1];
  const fs::path icon_path = argv[2];
  const fs::path output = argv[3];

  check_exact_files(dist);
  const std::string icon = read_file(icon_path);
  if (icon.size() != kWindowIconBytes) {
    fail(icon_path.string() + " must be 48 x 48 RGBA (" + std::to_string(kWindowIconBytes) + " bytes), not " +
         std::to_string(icon.size()) + " bytes");
  }

  std::ostringstream out;
  out << "// Generated at build time by kestrune-embed-assets from the built page; do not edit.\n"
         "#include \"window/asset_table.h\"\n\n"
         "namespace kestrune::window {\nnamespace {\n\n";
  std::string script_hash;
  for (std::size_t i = 0; i < kPageFiles.size(); ++i) {
    const PageFile& file = kPageFiles[i];
    const std::string plain = read_file(dist / fs::path(std::string(file.path.substr(1))));
    if (file.path == kScriptPath) {
      const auto digest = kestrune::Sha256::digest(plain);
      script_hash = "'sha256-" +
                    kestrune::base64::encode(
                        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
                    "'";
    }
    out << "// " << file.path << ": " << plain.size() << " bytes\n";
    write_bytes(out, "kStored" + std::to_string(i), compress(plain, file.path));
    out << "constexpr std::size_t kPlain" << i << " = " << plain.size() << ";\n\n";
  }
  write_bytes(out, "kWindowIcon", icon);

  out << "\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < kPageFiles.size(); ++i) {
    out << "    {" << quoted(kPageFiles[i].path) << ", " << quoted(kPageFiles[i].mime_type) << ", {kStored" << i
        << ", sizeof kStored" << i << "}, kPlain" << i << "},\n";
  }
  out << "};\n"
         "constexpr std::string_view kEveryPage[] = {"
      << quoted(script_hash)
      << "};\n"
         "constexpr PageHashes kPages[] = {{"
      << quoted(kPagePath)
      << ", {}}};\n\n"
         "}  // namespace\n\n"
         "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table(kEntries, kEveryPage, kPages);\n"
         "  return table;\n"
         "}\n\n"
         "std::span<const unsigned char> embedded_window_icon() { return kWindowIcon; }\n\n"
         "}  // namespace kestrune::window\n";

  // Written beside the target and renamed over it, so an interrupted build
  // never leaves half a table.
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) fail("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
