/*
 * Checks the configuration readers against a MapEnvironment that each test fills itself. Most
 * tests walk a table: an input left as nullopt means the variable is not set at all, which is a
 * different case from an empty string, and a new environment is built for each row so that no
 * value carries over. The two fallback tests change one environment step by step instead, so the
 * order of their statements matters.
 */
#include "platform/config.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

using platform::MapEnvironment;
using Hosts = std::vector<std::string>;

TEST(ConfigSetRule, BlankOrInvalidMeansNotSetAndASetValueIsUntrimmed) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // The last row shows that trimming only decides whether a value is set; the returned text keeps
  // its outer spaces.
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"\xC2\xA0\xE2\x80\x83", std::nullopt},  // NBSP and em space only
      {"\xFF"
       "abc",
       std::nullopt},  // not valid UTF-8
      {" https://x.test ", " https://x.test "},
  };
  for (const auto& row : rows) {
    MapEnvironment env;
    if (row.value) env.set("KESTRUNE_API_BASE_URL", *row.value);
    EXPECT_EQ(value_if_set(env, "KESTRUNE_API_BASE_URL"), row.expected);
  }
}

TEST(ConfigStartup, ApiUrlAndKeyFallBackInOrder) {
  MapEnvironment env;
  EXPECT_EQ(api_base_url_from_env(env).value(), kBuiltinApiBaseUrl);
  // A blank built-in is no default, so with the variable absent there is nothing left to return.
  EXPECT_EQ(api_base_url_from_env(env, " \t").error(), DownloaderError::ApiUrlRequired);
  env.set("KESTRUNE_API_BASE_URL", "  ");
  EXPECT_EQ(api_base_url_from_env(env).value(), kBuiltinApiBaseUrl);

  EXPECT_EQ(manifest_public_key_from_env(env), kBuiltinManifestPublicKey);
  // A blank first name does not block the second: " " counts as not set, and "second" wins until
  // the first name gets real text.
  env.set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", " ");
  env.set("RELEASE_MANIFEST_PUBLIC_KEY", "second");
  EXPECT_EQ(manifest_public_key_from_env(env), "second");
  env.set("KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY", "first");
  EXPECT_EQ(manifest_public_key_from_env(env), "first");
  // 26 for the BEGIN line, 60 for the body, 24 for the END line and two line breaks make 112;
  // there is no final line break.
  EXPECT_EQ(kBuiltinManifestPublicKey.size(), 112u);
}

TEST(ConfigStartup, DataDirectoryBases) {
  struct Row {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> expected;
  };
  // The second row passes over an empty variable and also shows that a trailing slash is not
  // doubled. In the last row the relative XDG_DATA_HOME ends the search, although HOME would have
  // served.
  const Row rows[] = {
      {{{"LOCALAPPDATA", "/data"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/data/Kestrune/Downloader"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg/"}, {"HOME", "/home/u"}}, "/xdg/Kestrune/Downloader"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Kestrune/Downloader"},
      {{}, std::nullopt},
      {{{"LOCALAPPDATA", "relative/dir"}}, std::nullopt},
      {{{"LOCALAPPDATA", "file:state?mode=memory"}}, std::nullopt},
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    MapEnvironment env(row.vars);
    auto dir = data_directory_from_env(env);
    if (row.expected) {
      // ASSERT leaves the test at once, so the dereference below never touches a result that holds
      // an error; later rows are then not run.
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, *row.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), DownloaderError::LocalDataUnavailable);
    }
  }
}

TEST(ConfigDownloadHosts, NormalisationTable) {
  struct Row {
    std::string text;
    Hosts hosts;
  };
  const Row rows[] = {
      {" https://a.test// ", {"a.test"}},
      {"https://https://a.test", {"a.test"}},
      {"http://https://a.test", {"https://a.test"}},  // https is stripped before http
      {"HTTPS://a.test", {"HTTPS://a.test"}},         // prefixes are case-sensitive
      {"a.test,b.test,a.test", {"a.test", "b.test", "a.test"}},
      {",,,", {}},
      {" / ,https://,http://https:// ,", {"https:"}},
      {"\xC2\xA0"
       "a.test"
       "\xC2\xA0",
       {"a.test"}},
  };
  for (const auto& row : rows) EXPECT_EQ(collect_download_hosts(row.text), row.hosts) << row.text;
}

TEST(ConfigDownloadHosts, SetButEmptyNeverFallsBack) {
  MapEnvironment env;
  EXPECT_EQ(r2_download_hosts_from_env(env).value(), collect_download_hosts(kBuiltinDownloadHosts));
  EXPECT_EQ(r2_download_hosts_from_env(env)->size(), 4u);
  env.set("KESTRUNE_R2_DOWNLOAD_HOSTS", "   ");  // blank: not set
  EXPECT_EQ(r2_download_hosts_from_env(env)->size(), 4u);
  env.set("KESTRUNE_R2_DOWNLOAD_HOSTS", ",,,");
  EXPECT_EQ(r2_download_hosts_from_env(env).error(), DownloaderError::R2HostsRequired);
  env.set("KESTRUNE_R2_DOWNLOAD_HOSTS", "https:///, http:// ,/");
  EXPECT_EQ(r2_download_hosts_from_env(env).error(), DownloaderError::R2HostsRequired);
  env.set("KESTRUNE_R2_DOWNLOAD_HOSTS", "objects.kestrune.test");
  // A set variable replaces the built-in list instead of adding to it.
  EXPECT_EQ(r2_download_hosts_from_env(env).value(), Hosts{"objects.kestrune.test"});
}

TEST(ConfigUpgradeMarket, TakenAsTheyStandThenCheckedRegionFirst) {
  struct Row {
    std::optional<std::string> region;
    std::optional<std::string> currency;
    std::optional<DownloaderError> error;
  };
  // An empty region is an error, not a request for "AR", because only absence or invalid UTF-8
  // brings the default. "ÁB" is valid UTF-8 but three bytes long, so it fails on length. The last
  // row has both codes wrong and must report the region.
  const Row rows[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"BR", "USD", std::nullopt},
      {"ar", std::nullopt, DownloaderError::UpgradeRegionInvalid},
      {"", std::nullopt, DownloaderError::UpgradeRegionInvalid},
      {" AR", std::nullopt, DownloaderError::UpgradeRegionInvalid},
      {"\xC3\x81"
       "B",
       std::nullopt, DownloaderError::UpgradeRegionInvalid},  // "ÁB"
      {"ARG", std::nullopt, DownloaderError::UpgradeRegionInvalid},
      {std::nullopt, "usd", DownloaderError::UpgradeCurrencyInvalid},
      {std::nullopt, "EUR", DownloaderError::UpgradeCurrencyInvalid},
      {std::nullopt, " ", DownloaderError::UpgradeCurrencyInvalid},
      {"xx", "usd", DownloaderError::UpgradeRegionInvalid},
  };
  for (const auto& row : rows) {
    MapEnvironment env;
    if (row.region) env.set("KESTRUNE_UPGRADE_REGION_CODE", *row.region);
    if (row.currency) env.set("KESTRUNE_UPGRADE_CURRENCY_CODE", *row.currency);
    auto market = upgrade_region_and_currency_from_env(env);
    if (row.error) {
      ASSERT_FALSE(market);
      EXPECT_EQ(market.error(), *row.error);
    } else {
      ASSERT_TRUE(market);
      // The fallbacks here repeat the defaults by hand, so changing a default in the code makes
      // the rows with an absent variable fail.
      EXPECT_EQ(market->regionCode, row.region.value_or("AR"));
      EXPECT_EQ(market->currencyCode, row.currency.value_or("ARS"));
    }
  }
}

}  // namespace
}  // namespace kestrune::config
