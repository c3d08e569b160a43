// Signed-URL grants: the conversion of an authorization answer into one
// DownloadGrant per requested object.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/errors.h"
#include "download_api/records.h"
#include "download_api/wire.h"
#include "platform/clock.h"

namespace kestrune::download_api {

// Checks each transfer (a requested version-4 id, not seen before, a
// lower-case digest, 1 to 50 authorizations with one renewal fewer, a
// lifetime of 600 or 28,800 s, a URL) and builds the grants in answer order.
// A grant expires 60 s before its lifetime ends, counted from `clock`.
// Any failure: InvalidResponse.
std::expected<std::vector<DownloadGrant>, ApiError> grants_from_transfers(
    std::vector<TransferWire> transfers, const std::vector<std::string>& requestedIds,
    const platform::Clock& clock);

}  // namespace kestrune::download_api
