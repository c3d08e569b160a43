// The harnesses' own manifest signer: a fixed throw-away key, so that inputs
// whose manifest text the fuzzer changed still pass the signature check and
// reach the parsing and checks behind it. Signing the same text gives the
// same bytes on every run.
#pragma once

#include <string>

#include "download_api/manifest_key.h"
#include "download_api/wire.h"

namespace kestrune::fuzz {

const download_api::ManifestPublicKey& harness_key();

// `wire` with its digest and signature made valid for its canonicalJson
// under the harness key.
void sign_in_place(download_api::ManifestWire& wire);

}  // namespace kestrune::fuzz
