// Where an object's bytes are written while they arrive: beside the target,
// under the target's name with ".part" appended.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::platform {

// The part file of the file `name` in `folder`. When the name plus ".part"
// would exceed the file-name limit, a short name derived from the file's
// name is used instead, so a long but valid target can still be downloaded.
// Every caller goes through this one function; each passes the folder and
// the name it built the target from.
std::string part_path(std::string_view folder, std::string_view name);

}  // namespace kestrune::platform
