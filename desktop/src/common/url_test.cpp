#include "common/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrune::url {
namespace {

// The cases and the serialisation a reference parser (Node's URL) gives
// them; "refused" marks what this parser deliberately does not support
// (other schemes, hosts that would need IDNA).
const std::string kCasesFile = std::string(KESTRUNE_SOURCE_DIR) + "/src/common/url_cases.json";

nlohmann::json load_cases() {
  std::ifstream in(kCasesFile);
  return nlohmann::json::parse(in);
}

TEST(Url, AgreesWithTheReferenceTable) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    std::optional<Url> parsed;
    if (c.contains("base")) {
      const auto base = parse(c["base"].get<std::string>());
      ASSERT_TRUE(base);
      parsed = join(*base, input);
    } else {
      parsed = parse(input);
    }
    const bool refused = c.value("refused", false);
    if (c["href"].is_null() || refused) {
      EXPECT_FALSE(parsed) << input << " gave " << (parsed ? parsed->href() : "");
    } else {
      ASSERT_TRUE(parsed) << input;
      EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
      // What we serialise parses back to itself.
      EXPECT_EQ(parse(parsed->href())->href(), parsed->href());
    }
  }
}

// Re-derives every expected value from Node's URL when node is available,
// so the table cannot drift from the reference.
TEST(Url, TableMatchesNodeWhenAvailable) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  const std::string script =
      "const cases=require(process.argv[1]);let bad=0;"
      "for(const c of cases){let h=null;try{h=(c.base!==undefined?new URL(c.input,c.base):new URL(c.input)).href}catch(e){}"
      "if(h!==c.href){bad++;console.log(JSON.stringify([c.input,h,c.href]))}}"
      "process.exit(bad?1:0)";
  const std::string command = "node -e '" + script + "' " + kCasesFile;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Url, ComponentsOfAParsedUrl) {
  const auto u = parse(" HTTPS://User:Pw@Objects.Kestrune.TEST:8443/a/b?x=1#f ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "objects.kestrune.test");
  EXPECT_EQ(u->host_kind, Url::HostKind::Domain);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(parse("https://h.test/")->effective_port(), 443);
  EXPECT_EQ(parse("http://h.test/")->effective_port(), 80);
  EXPECT_EQ(parse("https://0x7f.1/")->host_kind, Url::HostKind::Ipv4);
  EXPECT_EQ(parse("https://[::1]/")->host_kind, Url::HostKind::Ipv6);
  EXPECT_EQ(parse("https://h.test/?")->query, "");
  EXPECT_EQ(parse("https://h.test/")->query, std::nullopt);
}

}  // namespace
}  // namespace kestrune::url
