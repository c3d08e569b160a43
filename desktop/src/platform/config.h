// Configuration comes only from environment variables, each with a built-in
// default. Values read at start-up stay fixed; the download hosts and the
// upgrade market are read afresh by every job or command that needs them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "platform/environment.h"

namespace kestrune::config {

inline constexpr std::string_view kBuiltinApiBaseUrl = "https://api.kestrune.test/api/v1";

// The publisher's release-manifest verification key (Ed25519, PEM).
inline constexpr std::string_view kBuiltinManifestPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA7BQFbKrIqdsV1oZ8O50jEJC0GQGS8J8lBIE4+Tc+Hos=\n"
    "-----END PUBLIC KEY-----";

inline constexpr std::string_view kBuiltinDownloadHosts =
    "objects-1.kestrune.test,objects-2.kestrune.test,objects-3.kestrune.test,"
    "objects-4.kestrune.test";

// The set rule: present, valid UTF-8, and not blank after trimming Unicode
// white space. A set variable's value is returned unchanged (untrimmed).
std::optional<std::string> value_if_set(const platform::Environment& env, std::string_view name);

// The data directory `<base>/Kestrune/Downloader`. `<base>` is LOCALAPPDATA
// when set, else XDG_DATA_HOME, else $HOME/.local/share; for each, only
// absence or an empty value counts as not set. A base that is not absolute
// is refused like an absent one, since a relative name would put the
// database under the working directory.
std::expected<std::string, DownloaderError> data_directory_from_env(const platform::Environment& env);

// The API base URL text: KESTRUNE_API_BASE_URL when set, else the built-in
// default (when that is not blank). Not parsed here.
std::expected<std::string, DownloaderError> api_base_url_from_env(const platform::Environment& env,
                                                                  std::string_view builtin = kBuiltinApiBaseUrl);

// The release-manifest key text: KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY, then
// RELEASE_MANIFEST_PUBLIC_KEY, then the built-in key. Not parsed here.
std::string manifest_public_key_from_env(const platform::Environment& env);

// Yields the normalised, non-empty entries of a comma-separated host text in
// order: each trimmed, every leading "https://" removed, then every leading
// "http://", then every trailing "/".
std::vector<std::string> collect_download_hosts(std::string_view text);

// KESTRUNE_R2_DOWNLOAD_HOSTS when set, else the built-in list, split and
// normalised. A set variable that yields no entry fails; it never falls back.
std::expected<std::vector<std::string>, DownloaderError> r2_download_hosts_from_env(
    const platform::Environment& env);

struct UpgradeMarket {
  std::string regionCode;
  std::string currencyCode;
};

// KESTRUNE_UPGRADE_REGION_CODE (default "AR") and
// KESTRUNE_UPGRADE_CURRENCY_CODE (default "ARS"), taken as they stand (a
// blank value is not a default) and then checked, region first.
std::expected<UpgradeMarket, DownloaderError> upgrade_region_and_currency_from_env(
    const platform::Environment& env);

}  // namespace kestrune::config
