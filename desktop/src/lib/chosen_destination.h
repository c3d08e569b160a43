// The folder a user chose for a first installation or a rebind: spelt one
// way from the command on, and looked at for an installation of ours before
// anything is written there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "download_api/records.h"
#include "installation/installation_root.h"
#include "installation/layout.h"
#include "lib/job_error.h"
#include "platform/env.h"
#include "update/held_release.h"

namespace kestrune::lib {

// `destination` as the installation root that the layout, the saved record,
// every journal and every path built from it use: repeated '/', "."
// components and a trailing '/' dropped. A ".." component is
// INSTALLATION_ROOT_INVALID.
JobResult<installation::InstallationRoot> installation_root_of(std::string_view destination);

// The installation of ours that the destination of `layout` holds, when it
// is not the one this first installation of `resolution` commits: an
// installed manifest that names another session, release or manifest, or
// none because an apply set it aside and stopped. None when the destination
// holds nothing of ours that can be read (a first installation may then go
// on).
std::optional<update::HeldRelease> other_installation_at(const installation::InstallationLayout& layout,
                                                         const download_api::ResolvedDownload& resolution,
                                                         platform::Env& env);

}  // namespace kestrune::lib
