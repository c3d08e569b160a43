// JSON forms of store API records that are written by name: compact JSON,
// members in their declared order; none only when a text is not valid
// UTF-8. Every other record is written with json::write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "download_api/records.h"
#include "download_api/wire.h"

namespace kestrune::download_api {

// The offers command's answer: a JSON array of the offers in the store's order.
inline std::optional<std::string> serialize_edition_upgrade_offers(const std::vector<EditionUpgradeOffer>& offers) {
  return json::write(offers);
}

inline std::optional<std::string> serialize_handoff_request(const HandoffRequest& request) {
  return json::write(request);
}

}  // namespace kestrune::download_api
