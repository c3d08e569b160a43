// What the installation needs to know about the volume that holds a path:
// which file-system class it behaves as, whether it clones files, and how
// many bytes the user may still write there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace kestrune::platform {

// What an installation can do on a volume.
enum class VolumeSupport : std::uint8_t {
  // Lacks something an installation relies on.
  Unsupported,
  // No hard links: every file the installation makes is a copy.
  Copies,
  // Hard links (a prepared file may be a second name of the object it was
  // downloaded as), an atomic replacing rename and files beyond 4 GiB.
  HardLinks,
};

struct VolumeInfo {
  // The name shown to the user: "NTFS" for a volume with hard links,
  // "EXFAT" for exFAT, otherwise the file system's own upper-cased name.
  std::string filesystem;
  std::uint64_t availableBytes = 0;  // free bytes available to this user
  VolumeSupport support = VolumeSupport::Unsupported;
  // The volume clones files: a copy made there shares the blocks of its
  // original until either is written, and takes no room of its own.
  bool clones = false;
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

// A probe that could not read the volume: the diagnostic line that says
// which step failed (empty when there is nothing to say).
struct VolumeProbeFailure {
  std::string line;
};

class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  // Callers go through Env::probe_volume, which writes the failure's line.
  virtual std::expected<VolumeInfo, VolumeProbeFailure> probe(const std::string& path) const = 0;
};

struct MountEntry {
  std::string mount_point;
  std::string fstype;
};

// The mount that holds an absolute, canonical path, from the text of
// /proc/self/mountinfo: the longest mount point that is a whole-component
// prefix of the path; of equal ones the later line, which is mounted on top.
std::optional<MountEntry> find_mount(std::string_view mountinfo, std::string_view path);

// What a kernel file-system type offers an installation, and the name it is
// shown under.
VolumeSupport filesystem_support(std::string_view fstype);
std::string filesystem_class(std::string_view fstype);

// Whether the kernel clones files in the folder `folder`, as asked of it.
bool clones_in(const std::string& folder);

// The real volume: the mount from the mount table, free bytes from statvfs,
// clones as the kernel answers for the probed folder.
// The failure lines keep the names these diagnostics have always carried,
// so a support note reads the same whatever the platform.
class SystemVolumeProbe final : public VolumeProbe {
 public:
  explicit SystemVolumeProbe(std::string mountinfo_path = "/proc/self/mountinfo");

  std::expected<VolumeInfo, VolumeProbeFailure> probe(const std::string& path) const override;

 private:
  std::string mountinfo_path_;
};

}  // namespace kestrune::platform
