#include "download_api/serialize.h"
#include "download_api/store_session.h"
#include "lib/change_commands.h"
#include "platform/config.h"

namespace kestrune::lib {
namespace {

// The market of every offers and checkout call, read afresh each time
// before the store is asked.
JobResult<config::UpgradeMarket> market_of(const DownloaderRuntime& runtime) {
  auto market = config::upgrade_region_and_currency_from_env(*runtime.environment);
  if (!market) return std::unexpected(market.error());
  return std::move(*market);
}

}  // namespace

CommandResult list_upgrade_offers_task(const DownloaderRuntime& runtime) {
  auto market = market_of(runtime);
  if (!market) return std::unexpected(JobError(market.error()));
  auto offers = download_api::StoreSession(runtime.state->session, runtime.download, runtime.upgrade)
                    .list_upgrade_offers(market->regionCode, market->currencyCode);
  if (!offers) return std::unexpected(JobError(offers.error()));
  auto text = download_api::serialize_edition_upgrade_offers(*offers);
  if (!text) return std::unexpected(JobError(ApiError::InvalidResponse));  // an offer text that is not UTF-8
  return std::move(*text);
}

CommandResult open_upgrade_checkout_task(const std::string& offerId, const DownloaderRuntime& runtime,
                                         host::Host& host) {
  auto market = market_of(runtime);
  if (!market) return std::unexpected(JobError(market.error()));
  auto checkout = download_api::StoreSession(runtime.state->session, runtime.download, runtime.upgrade)
                      .create_upgrade_handoff(offerId, market->regionCode, market->currencyCode);
  if (!checkout) return std::unexpected(JobError(checkout.error()));
  // The opener's own failure text is dropped with the address: it may
  // quote it.
  if (!host.open_url(*checkout)) return std::unexpected(JobError(DownloaderError::BrowserUnavailable));
  return std::string("null");
}

}  // namespace kestrune::lib
