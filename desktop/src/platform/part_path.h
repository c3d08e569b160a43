// Where an object's bytes are written while they arrive: beside the target,
// under the target's name with ".part" appended.
#pragma once

#include <string>

namespace kestrune::platform {

// The part file of a target path. When the target's last component plus
// ".part" would exceed the file-name limit, a short name derived from the
// target's name is used instead, so a long but valid target can still be
// downloaded. Every caller goes through this one function.
std::string part_path(const std::string& target);

}  // namespace kestrune::platform
