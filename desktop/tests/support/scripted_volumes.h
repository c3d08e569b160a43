// A volume probe whose answers the test decides (the room and the file
// system of a volume cannot be changed on the real disk), recording every
// path it is asked about.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/volume_probe.h"

namespace kestrune::testing {

// A volume as the system probe would report one of this name: "NTFS" has
// hard links, "EXFAT" takes copies, any other name is unsupported. Letter
// case is ignored. It does not clone files.
platform::VolumeInfo volume_named(std::string name, std::uint64_t availableBytes = 1ULL << 40);
// The same volume, cloning files.
platform::VolumeInfo cloning(platform::VolumeInfo volume);

class ScriptedVolumes final : public platform::VolumeProbe {
 public:
  using Answer = std::expected<platform::VolumeInfo, platform::VolumeProbeFailure>;

  std::expected<platform::VolumeInfo, platform::VolumeProbeFailure> probe(const std::string& path) const override;

  // The answer for every path without one of its own.
  void answer(Answer answer);
  // The answer for exactly this path.
  void answer_for(const std::string& path, Answer answer);
  std::vector<std::string> probed() const;

 private:
  mutable std::mutex mutex_;
  Answer default_ = volume_named("NTFS");
  std::map<std::string, Answer> by_path_;
  mutable std::vector<std::string> probed_;
};

}  // namespace kestrune::testing
