/*
 * Turns environment variables into settings under three different notions of "set": non-empty for
 * the data directory bases, non-blank UTF-8 for the API URL, keys and hosts, and any valid UTF-8,
 * even empty, for the upgrade market. Nothing is cached between calls. Functions that can fail
 * return a DownloaderError, and each error stands for one setting or one half of the market pair.
 */
#include "platform/config.h"

#include "common/text.h"

namespace kestrune::config {
namespace {

// Blankness is not tested, so a base of spaces counts as present and is then refused for lacking a
// leading slash; the next variable is not tried.
std::optional<std::string> present_non_empty(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void strip_repeated_prefix(std::string_view& piece, std::string_view prefix) {
  while (piece.starts_with(prefix)) piece.remove_prefix(prefix.size());
}

// An absent or non-UTF-8 value gives the default; anything else, even blank,
// is taken as it stands.
std::string value_or_default(const platform::Environment& env, std::string_view name, std::string_view fallback) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value)) return std::string(fallback);
  return *value;
}

}  // namespace

std::optional<std::string> value_if_set(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value) || text::is_blank(*value)) return std::nullopt;
  return value;
}

std::expected<std::string, DownloaderError> data_directory_from_env(const platform::Environment& env) {
  std::optional<std::string> base = present_non_empty(env, "LOCALAPPDATA");
  if (!base) base = present_non_empty(env, "XDG_DATA_HOME");
  if (!base) {
    if (auto home = present_non_empty(env, "HOME")) base = *home + "/.local/share";
  }
  // The first non-empty base is final: a relative XDG_DATA_HOME fails here even when HOME is
  // usable. An embedded NUL is refused because C path calls would stop reading at it.
  if (!base || !base->starts_with('/') || base->find('\0') != std::string::npos) {
    return std::unexpected(DownloaderError::LocalDataUnavailable);
  }
  std::string dir = *base;
  if (!dir.ends_with('/')) dir += '/';
  dir += "Kestrune/Downloader";
  return dir;
}

std::expected<std::string, DownloaderError> api_base_url_from_env(const platform::Environment& env,
                                                                  std::string_view builtin) {
  if (auto value = value_if_set(env, "KESTRUNE_API_BASE_URL")) return *value;
  if (!text::is_blank(builtin)) return std::string(builtin);
  return std::unexpected(DownloaderError::ApiUrlRequired);
}

std::string manifest_public_key_from_env(const platform::Environment& env) {
  if (auto value = value_if_set(env, "KESTRUNE_RELEASE_MANIFEST_PUBLIC_KEY")) return *value;
  if (auto value = value_if_set(env, "RELEASE_MANIFEST_PUBLIC_KEY")) return *value;
  return std::string(kBuiltinManifestPublicKey);
}

std::vector<std::string> collect_download_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // With `<=`, text ending in a comma gets one last, empty piece: for "a," the second pass starts
  // at 2, the size, where substr is still valid.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = text::trim_unicode_whitespace(text.substr(start, end - start));
    strip_repeated_prefix(piece, "https://");
    strip_repeated_prefix(piece, "http://");
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (!piece.empty()) hosts.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

std::expected<std::vector<std::string>, DownloaderError> r2_download_hosts_from_env(
    const platform::Environment& env) {
  const auto value = value_if_set(env, "KESTRUNE_R2_DOWNLOAD_HOSTS");
  // The view borrows from `value`, which must outlive the call; the returned hosts are copies.
  auto hosts = collect_download_hosts(value ? std::string_view(*value) : kBuiltinDownloadHosts);
  if (hosts.empty()) return std::unexpected(DownloaderError::R2HostsRequired);
  return hosts;
}

std::expected<UpgradeMarket, DownloaderError> upgrade_region_and_currency_from_env(
    const platform::Environment& env) {
  UpgradeMarket market{value_or_default(env, "KESTRUNE_UPGRADE_REGION_CODE", "AR"),
                       value_or_default(env, "KESTRUNE_UPGRADE_CURRENCY_CODE", "ARS")};
  const auto& region = market.regionCode;
  // The length test must come first, since it guards region[1]. Bytes are compared, not
  // characters, so the result does not depend on locale.
  const bool region_ok = region.size() == 2 && region[0] >= 'A' && region[0] <= 'Z' && region[1] >= 'A' &&
                         region[1] <= 'Z';
  if (!region_ok) return std::unexpected(DownloaderError::UpgradeRegionInvalid);
  if (market.currencyCode != "ARS" && market.currencyCode != "USD") {
    return std::unexpected(DownloaderError::UpgradeCurrencyInvalid);
  }
  return market;
}

}  // namespace kestrune::config
