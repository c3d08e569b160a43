/*
 * Answers volume probes from values a test has set, not from the disk. A probe notes the path
 * first, then returns a copy of the answer set for it or else the default. One mutex guards
 * answers and notes, so a test may change them while other threads probe.
 */
#include "support/scripted_volumes.h"

#include "common/text.h"

namespace kestrune::testing {

platform::VolumeInfo volume_named(std::string name, std::uint64_t availableBytes) {
  // Only this copy is upper-cased: "exFat" matches EXFAT, and the result still carries the name
  // "exFat".
  const std::string upper = text::ascii_uppercase(name);
  platform::VolumeSupport support = platform::VolumeSupport::Unsupported;
  if (upper == "NTFS") support = platform::VolumeSupport::HardLinks;
  if (upper == "EXFAT") support = platform::VolumeSupport::Copies;
  return platform::VolumeInfo{std::move(name), availableBytes, support};
}

platform::VolumeInfo cloning(platform::VolumeInfo volume) {
  volume.clones = true;
  return volume;
}

std::expected<platform::VolumeInfo, platform::VolumeProbeFailure> ScriptedVolumes::probe(
    const std::string& path) const {
  std::lock_guard lock(mutex_);
  probed_.push_back(path);
  const auto it = by_path_.find(path);
  return it != by_path_.end() ? it->second : default_;
}

void ScriptedVolumes::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  default_ = std::move(answer);
}

void ScriptedVolumes::answer_for(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  by_path_.insert_or_assign(path, std::move(answer));
}

std::vector<std::string> ScriptedVolumes::probed() const {
  std::lock_guard lock(mutex_);
  return probed_;
}

}  // namespace kestrune::testing
