// What an earlier run left among a download's targets is used only once it
// has been checked again: a crash, or a hand, may have cut a file short or
// changed its bytes since that run verified it, and the store's word that
// an object is verified says nothing about the copy on this disk.
#pragma once

#include <expected>

#include "common/errors.h"
#include "download_api/records.h"
#include "download_engine/download_run.h"
#include "platform/file_system.h"

namespace kestrune::download_engine {

// Before a run: each target on disk that is not a regular file of its
// object's size with its object's SHA-256 is removed, and so is a part file
// longer than its object, so that the run downloads that object again (a
// verified object whose target is gone is fetched again too). A run that
// finds no target reads no file; only the targets it finds are hashed.
// Objects are judged by the resolution's first entry of their id; targets
// of other ids are left alone. A file that cannot be read or removed:
// LocalIoFailed.
std::expected<void, TransferError> drop_untrusted_targets(platform::FileSystem& fs,
                                                          const download_api::ResolvedDownload& resolution,
                                                          const DownloadTargets& targets);

}  // namespace kestrune::download_engine
