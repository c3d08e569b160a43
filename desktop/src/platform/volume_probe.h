// What the installation needs to know about the volume that holds a path:
// which file-system class it behaves as, and how many bytes the user may
// still write there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "platform/diagnostic_line.h"

namespace kestrune::platform {

struct VolumeInfo {
  // "EXFAT", "NTFS" (local file systems with hard links, an atomic replacing
  // rename and large files) or another file system's own upper-cased name.
  std::string filesystem;
  std::uint64_t availableBytes = 0;  // free bytes available to this user
};

class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual std::expected<VolumeInfo, InstallationError> probe_volume(
      const std::string& path) const = 0;
};

struct MountEntry {
  std::string mount_point;
  std::string fstype;
};

// The mount that holds an absolute, canonical path, from the text of
// /proc/self/mountinfo: the longest mount point that is a whole-component
// prefix of the path; of equal ones the later line, which is mounted on top.
std::optional<MountEntry> find_mount(std::string_view mountinfo, std::string_view path);

// The class name reported for a kernel file-system type.
std::string filesystem_class(std::string_view fstype);

// A file-system name with a to z upper-cased: the form in which names are
// reported and compared with "NTFS" and "EXFAT".
std::string filesystem_name_upper(std::string_view name);

// The real volume: the mount from /proc/self/mountinfo, free bytes from
// statvfs. Failures write one diagnostic line and give FilesystemUnavailable.
class SystemVolumeProbe final : public VolumeProbe {
 public:
  SystemVolumeProbe();
  SystemVolumeProbe(std::string mountinfo_path, DiagnosticSink diagnostic);

  std::expected<VolumeInfo, InstallationError> probe_volume(
      const std::string& path) const override;

 private:
  std::string mountinfo_path_;
  DiagnosticSink diagnostic_;
};

}  // namespace kestrune::platform
