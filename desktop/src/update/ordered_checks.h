// Read-only checks of many files, spread over a few threads, answered as if
// they had run one after the other: the failure of the first failing item in
// list order, or none. Items after a failure already found are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "common/errors.h"

namespace kestrune::update {

// At most this many threads hash at once: enough to keep a disk busy, few
// enough to leave the machine usable.
inline constexpr std::size_t kCheckThreads = 4;

using ItemCheck = std::function<std::optional<UpdateError>(std::size_t index)>;

// The lowest index whose check failed, with its error. A check must not
// throw; one that does counts as INSTALLATION_FILESYSTEM_UNAVAILABLE.
std::optional<std::pair<std::size_t, UpdateError>> first_failure(std::size_t count, const ItemCheck& check);

}  // namespace kestrune::update
