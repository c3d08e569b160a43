/*
 * Compares the asset table built into the program with the page files in kDist, and runs the
 * embedding tool as a child process to see what it accepts and refuses. The table tests and the
 * tool test share kServed: one looks its paths up, the other copies its files into a valid page
 * that each case then spoils. kDist has to hold the same page the table was made from, or the byte
 * and hash comparisons fail.
 */
#include "window/asset_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/base64.h"
#include "common/sha256.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace kestrune::window {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = KESTRUNE_DIST_DIR;

std::string read_file(const fs::path& path) { return testing::read_text_file(path.string()); }

// Request paths begin with a slash, so the tests join path.substr(1): an absolute right-hand side
// would replace kDist instead of extending it.
const std::vector<std::pair<std::string, std::string>> kServed{
    {"/index.html", "text/html"},
    {"/assets/index-CUYqo-Ea.js", "text/javascript"},
    {"/assets/index-Ch5dyQgS.css", "text/css"},
    {"/favicon.ico", "image/x-icon"},
    {"/brand/kestrune-logo.png", "image/png"},
    {"/brand/kestrune-manager-icon.png", "image/png"},
};

TEST(AssetTable, ServesExactlyTheSixFilesOfThePageWithTheirBytesAndTypes) {
  const AssetTable& table = embedded_assets();
  ASSERT_EQ(table.entries().size(), kServed.size());
  for (const auto& [path, mime] : kServed) {
    auto asset = table.get(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->mime_type, mime) << path;
    EXPECT_TRUE(asset->bytes == read_file(kDist / path.substr(1))) << path;
    // Stored compressed: the table holds no plain copy.
    for (const auto& entry : table.entries()) {
      // Only the script has to shrink; formats that are already compressed, such as PNG, may not
      // get smaller under Brotli.
      if (entry.path == path && path.ends_with(".js")) {
        EXPECT_LT(entry.stored.size(), entry.plain_size) << path;
      }
    }
  }
  // Lookup is by exact path, with no folding of case, slashes, queries or dot segments. The
  // explicit length 13 keeps the NUL after the 12 characters of /favicon.ico; without it the
  // string would be a served path.
  for (const std::string& near_miss : std::vector<std::string>{
           "/index.htm", "/INDEX.HTML", "index.html", "/index.html/", "//index.html", "/index.html?x=1", "/", "",
           "/assets/", "/assets/index-cuyqo-ea.js", "/brand/../index.html", std::string("/favicon.ico\0", 13)}) {
    EXPECT_FALSE(table.get(near_miss).has_value()) << near_miss;
  }
}

TEST(AssetTable, ThePolicyHashIsTheScriptBundlesDigestComputedByTheBuild) {
  const auto digest = Sha256::digest(read_file(kDist / "assets/index-CUYqo-Ea.js"));
  const std::string expected = "'sha256-" +
                               base64::encode(
                                   std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
                               "'";
  // 8 characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes and 1 for the
  // closing quote make 53.
  ASSERT_EQ(expected.size(), 53u);
  EXPECT_EQ(embedded_assets().hashes_for("/index.html"), (std::vector<std::string_view>{expected}));
  // The hash that applies to every page applies to any page.
  EXPECT_EQ(embedded_assets().hashes_for("/other.html"), (std::vector<std::string_view>{expected}));
}

TEST(AssetTable, AnEntryThatDoesNotExpandToItsSizeIsNotServed) {
  const AssetEntry good = embedded_assets().entries()[0];
  std::vector<unsigned char> cut(good.stored.begin(), good.stored.end() - 1);
  std::vector<unsigned char> garbage(good.stored.size(), 0xA5);
  // /longer holds data one byte longer than its declared size and /shorter one byte less. /good is
  // the control: the same bytes with the right size are served.
  const AssetEntry entries[] = {
      {"/cut", "text/plain", cut, good.plain_size},
      {"/garbage", "text/plain", garbage, good.plain_size},
      {"/longer", "text/plain", good.stored, good.plain_size - 1},
      {"/shorter", "text/plain", good.stored, good.plain_size + 1},
      {"/good", "text/plain", good.stored, good.plain_size},
  };
  const AssetTable table(entries, {}, {});
  for (const char* path : {"/cut", "/garbage", "/longer", "/shorter"}) EXPECT_FALSE(table.get(path)) << path;
  EXPECT_TRUE(table.get("/good"));
}

TEST(AssetTable, TheBuildRefusesAPageThatIsNotExactlyTheSixFiles) {
  testing::TempDir tmp;
  auto copy_page = [&](const fs::path& to) {
    for (const auto& [path, mime] : kServed) {
      fs::create_directories((to / path.substr(1)).parent_path());
      fs::copy_file(kDist / path.substr(1), to / path.substr(1));
    }
  };
  // Returns the tool's exit code, or -1 if it did not exit normally. The quotes keep a directory
  // such as "a seventh file" one argument, and each run overwrites err.txt.
  auto embed = [&](const fs::path& dist, const std::string& icon = KESTRUNE_WINDOW_ICON) {
    const std::string command = std::string(KESTRUNE_EMBED_ASSETS) + " '" + dist.string() + "' '" + icon + "' '" +
                                (tmp / "out.cpp").string() + "' 2>" + (tmp / "err.txt").string();
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  const fs::path exact = tmp / "exact";
  copy_page(exact);
  ASSERT_EQ(embed(exact), 0) << read_file(tmp / "err.txt");
  EXPECT_NE(read_file(tmp / "out.cpp").find("embedded_assets()"), std::string::npos);
  // Every run writes to the same output path, so it is cleared here; a later out.cpp could only
  // come from a run that should have been refused.
  fs::remove(tmp / "out.cpp");

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a seventh file", [](const fs::path& d) { std::ofstream(d / "assets" / "index-Other.js") << "x"; },
       "unexpected /assets/index-Other.js"},
      {"a file missing", [](const fs::path& d) { fs::remove(d / "favicon.ico"); }, "missing /favicon.ico"},
      {"a hashed bundle name",
       [](const fs::path& d) {
         fs::rename(d / "assets" / "index-CUYqo-Ea.js", d / "assets" / "index-AbCd1234.js");
       },
       "missing /assets/index-CUYqo-Ea.js"},
      {"a link",
       [](const fs::path& d) {
         // The link leads to the right bytes, so only the kind of the entry can cause the refusal.
         fs::remove(d / "index.html");
         fs::create_symlink(kDist / "index.html", d / "index.html");
       },
       "/index.html in"},
  };
  for (const auto& c : cases) {
    const fs::path dist = tmp / c.name;
    copy_page(dist);
    c.spoil(dist);
    EXPECT_EQ(embed(dist), 1) << c.name;
    EXPECT_NE(read_file(tmp / "err.txt").find(c.message), std::string::npos)
        << c.name << ": " << read_file(tmp / "err.txt");
    EXPECT_FALSE(fs::exists(tmp / "out.cpp")) << c.name;
  }
  // A window icon that is not 48 x 48 RGBA.
  std::ofstream(tmp / "icon.rgba") << std::string(9215, '\0');
  // 9215 bytes is one short of 48 * 48 * 4 = 9216, and the page itself is the accepted one.
  EXPECT_EQ(embed(exact, (tmp / "icon.rgba").string()), 1);
  EXPECT_FALSE(fs::exists(tmp / "out.cpp"));
}

TEST(AssetTable, TheWindowIconIsThe48By48RgbaImageOfTheBuild) {
  const auto icon = embedded_window_icon();
  ASSERT_EQ(icon.size(), 9216u);
  EXPECT_TRUE(std::string(icon.begin(), icon.end()) == read_file(KESTRUNE_WINDOW_ICON));
}

}  // namespace
}  // namespace kestrune::window
