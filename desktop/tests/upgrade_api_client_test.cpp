// The upgrade commerce client against the fake store over real TLS.
#include "download_api/http_upgrade_api_client.h"

#include <gtest/gtest.h>

#include "download_api/api_common.h"
#include "download_api/serialize.h"
#include "support/store_fixture.h"

namespace kestrune {
namespace {

using ojson = nlohmann::ordered_json;
using testing::Endpoint;
using testing::ScriptedAnswer;
using testing::StoreFixture;

const std::string kToken(testing::FakeStore::kDefaultToken);
const std::string kOfferId = "3d9f2c1b-8a7e-4b6d-9c5f-1e2d3c4b5a69";

// A well-formed offer that differs only in its name from call to call, so a test can spoil one
// field and know that field caused the result. The default name has a non-ASCII letter, which must
// survive the trip through JSON.
download_api::EditionUpgradeOffer offer(std::string name = "Edición Deluxe") {
  return download_api::EditionUpgradeOffer{
      kOfferId, "5c4b3a29-1e0d-4f8c-8b7a-695847362514", std::move(name), 150000, "ARS", "AR"};
}

TEST(UpgradeApiClient, ListsOffersForTheMarketAsked) {
  StoreFixture f;
  // The second offer is for USD and ZZ although the call asks for ARS and AR, and its amount is 0.
  // Both must come back, so neither a foreign market nor a zero price is a reason to drop an offer
  // or refuse the list.
  const std::vector<download_api::EditionUpgradeOffer> offers = {
      offer("  Edición Deluxe  "), download_api::EditionUpgradeOffer{"x", "y", "Gold", 0, "USD", "ZZ"}};
  f.store.set_offers(offers);
  auto client = f.upgrade_client();
  auto listed = client->list_upgrade_offers(kToken, "AR", "ARS");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, offers);  // in order, blanks kept, the market not compared
  const auto request = f.store.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/upgrades/offers/?regionCode=AR&currencyCode=ARS");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
  EXPECT_FALSE(request.header("Content-Type").has_value());
  EXPECT_TRUE(request.body.empty());

  // The exact text pins the key order and the absence of spaces, which a comparison of parsed JSON
  // would let slip.
  EXPECT_EQ(
      *download_api::serialize_edition_upgrade_offers({offers[1]}),
      R"([{"offerId":"x","targetEditionId":"y","targetEditionName":"Gold","amountMinor":0,"currencyCode":"USD","regionCode":"ZZ"}])");

  // No offers is a successful answer holding an empty vector, not an error.
  f.store.set_offers({});
  EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS"), std::vector<download_api::EditionUpgradeOffer>{});

  // The base URL with or without its trailing "/" gives the same endpoint,
  // and the upgrade client applies no length rule to the token.
  auto other = download_api::new_upgrade_api_client(f.store.base_url() + "//", f.upgrade_config());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(download_api::join_api_path((*other)->base_url(), "/upgrades/offers/")->href(),
            "https://api.kestrune.test/api/v1/upgrades/offers/");
  // The empty token is not stopped in the client: the request goes out, as the header read from
  // the store's last request shows, and the refusal comes back as Authentication.
  EXPECT_EQ((*other)->list_upgrade_offers("", "AR", "ARS").error(), ApiError::Authentication);
  EXPECT_EQ(f.store.requests().back().header("Authorization"), "Bearer");  // "Bearer " as the server reads it
  EXPECT_TRUE(f.store.protocol_violations().empty());
}

TEST(UpgradeApiClient, OneBadOfferRefusesTheList) {
  StoreFixture f;
  auto client = f.upgrade_client();
  struct Case {
    std::string name;
    std::function<void(download_api::EditionUpgradeOffer&)> change;
    bool accepted;
  };
  // Each case changes one field of a valid offer, and the first changes nothing, as a control. EUR
  // is refused although it is well formed, while USD passes in the listing test with ARS asked, so
  // the currency is not simply compared with the request. The last name mixes spaces, a no-break
  // space and a tab: blanks around a name are kept, but a name of nothing else is refused.
  const std::vector<Case> cases = {
      {"valid", [](download_api::EditionUpgradeOffer&) {}, true},
      {"currency in lower case", [](download_api::EditionUpgradeOffer& o) { o.currencyCode = "ars"; }, false},
      {"another currency", [](download_api::EditionUpgradeOffer& o) { o.currencyCode = "EUR"; }, false},
      {"region in lower case", [](download_api::EditionUpgradeOffer& o) { o.regionCode = "ar"; }, false},
      {"region of three letters", [](download_api::EditionUpgradeOffer& o) { o.regionCode = "ARG"; }, false},
      {"empty offer id", [](download_api::EditionUpgradeOffer& o) { o.offerId.clear(); }, false},
      {"empty target edition", [](download_api::EditionUpgradeOffer& o) { o.targetEditionId.clear(); }, false},
      {"name of blanks", [](download_api::EditionUpgradeOffer& o) { o.targetEditionName = " \u00a0\t"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_api::EditionUpgradeOffer bad = offer();
    c.change(bad);
    // Two good offers come first, so a client that checked only the start of the list, or returned
    // the good part, would fail here.
    f.store.set_offers({offer(), offer(), bad});  // only the last one is bad
    EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS").has_value(), c.accepted);
  }
  // The last case left a bad offer in the store, which would get the list refused whatever the
  // amount.
  f.store.set_offers({offer()});
  // These amounts are put into the JSON itself, since the typed offer could not carry a string or
  // a null. 1e3 is a whole number but is held as floating point and written 1000.0, so it is
  // refused too.
  for (const auto& amount : {ojson(-1), ojson(1.5), ojson(1e3), ojson("5"), ojson(nullptr)}) {
    f.store.tamper(
        Endpoint::Offers, [&](ojson& a) { a["offers"][0]["amountMinor"] = amount; }, 1);
    EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS").error(), ApiError::InvalidResponse) << amount.dump();
  }
  // The amount is 2^64, one above the largest unsigned 64-bit integer. It is sent as raw text
  // because no JSON integer value here could hold it, and it must be refused, not wrapped to 0 or
  // rounded.
  f.store.script(Endpoint::Offers,
                 ScriptedAnswer::with(200, R"({"offers":[{"offerId":"a","targetEditionId":"b",)"
                                           R"("targetEditionName":"c","amountMinor":18446744073709551616,)"
                                           R"("currencyCode":"USD","regionCode":"US"}]})"));
  EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS").error(), ApiError::InvalidResponse);
  // A null list is a malformed answer, unlike the empty list, which is accepted.
  f.store.script(Endpoint::Offers, ScriptedAnswer::with(200, R"({"offers":null})"));
  EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS").error(), ApiError::InvalidResponse);
}

TEST(UpgradeApiClient, RefusedAnswersMapToEntitlementExceptUnauthorised) {
  StoreFixture f;
  f.store.set_offers({offer()});
  auto client = f.upgrade_client();
  // 302 is among them: a redirect counts as a refusal like the rest.
  for (const int status : {401, 403, 404, 429, 500, 503, 302}) {
    SCOPED_TRACE(status);
    // The body's code stays the same for every status, so the differing result can come only from
    // the status.
    const ApiError expected = status == 401 ? ApiError::Authentication : ApiError::Entitlement;
    f.store.script(Endpoint::Offers, ScriptedAnswer::with(status, R"({"code":"DOWNLOAD_RELEASE_UNAVAILABLE"})"));
    EXPECT_EQ(client->list_upgrade_offers(kToken, "AR", "ARS").error(), expected);
    f.store.script(Endpoint::Handoff, ScriptedAnswer::with(status, R"({"code":"DOWNLOAD_RENEWAL_LIMIT_REACHED"})"));
    EXPECT_EQ(client->create_upgrade_handoff(kToken, kOfferId, "AR", "ARS").error(), expected);
  }
}

// The address handed on is the one our URL parser wrote after the checks:
// a clean address as the store sent it, anything else in its parsed form.
TEST(UpgradeApiClient, HandoffReturnsTheCheckedCheckoutUrl) {
  StoreFixture f;
  f.store.set_offers({offer()});
  auto client = f.upgrade_client();
  struct Case {
    std::string url;
    bool accepted;
    std::string handed_on = {};  // empty: the store's text
  };
  // Plain http passes only for the loopback hosts, with or without a port, and localhost.example
  // shows that the whole host is compared, not its beginning. User information is refused even
  // when only the password part is filled. In the second case the outer blanks go and the scheme
  // and host become lower case; in the third the inner space becomes %20.
  const std::vector<Case> cases = {
      {"https://checkout.kestrune.test/pay?session=1#top", true},
      {"  HTTPS://Checkout.Kestrune.test/pay  ", true, "https://checkout.kestrune.test/pay"},
      {"https://checkout.kestrune.test/a b", true, "https://checkout.kestrune.test/a%20b"},
      {"http://localhost:8080/checkout", true},
      {"http://127.0.0.1/checkout", true},
      {"http://[::1]:9000/", true},
      {"http://checkout.kestrune.test/pay", false},
      {"http://localhost.example/pay", false},
      {"https://user@checkout.kestrune.test/", false},
      {"https://:secret@checkout.kestrune.test/", false},
      {"ftp://checkout.kestrune.test/", false},
      {"javascript:alert(1)", false},
      {"/relative/path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    f.store.set_checkout_url(c.url);
    auto url = client->create_upgrade_handoff(kToken, kOfferId, "UY", "USD");
    // A mismatch ends the test here, because the lines below read the value or the error according
    // to which one is present.
    ASSERT_EQ(url.has_value(), c.accepted);
    if (url) {
      EXPECT_EQ(*url, c.handed_on.empty() ? c.url : c.handed_on);
    } else {
      EXPECT_EQ(url.error(), ApiError::InvalidResponse);
    }
  }
  // The last case's address was refused, but the request is the same for every case, since only
  // the store's answer changes.
  const auto request = f.store.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/upgrades/handoffs/");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The market sent is the one passed to the call, UY and USD, not the offer's own AR and ARS, and
  // no price goes with it.
  EXPECT_EQ(request.body, R"({"offerId":")" + kOfferId + R"(","regionCode":"UY","currencyCode":"USD"})");
  // One offer id per case, refused addresses included, so a refusal does not make the client ask
  // again.
  EXPECT_EQ(f.store.handoff_offer_ids().size(), cases.size());
  EXPECT_TRUE(f.store.protocol_violations().empty());
}

}  // namespace
}  // namespace kestrune
