// The mount table as the kernel writes it in /proc/self/mountinfo: one mount
// a line, "id parent major:minor root mount-point options [optional...] -
// type source super-options", the fields separated by one blank each, with
// blanks, tabs, line ends and backslashes inside a field written as \ooo. A
// field may be empty (a mount whose source was given as ""): two blanks in
// a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

// A field with its \ooo escapes undone.
std::string unescape_mount_field(std::string_view field);

// One line of the table, its fields as written (escaped).
struct MountLine {
  std::string_view id;
  std::string_view device;  // major:minor
  std::string_view root;
  std::string_view mount_point;
  std::string_view type;           // after the "-"
  std::string_view super_options;  // empty where the line ends before them
};

// Every line of the table that holds a mount's fields, in order.
std::vector<MountLine> mount_lines(std::string_view mountinfo);

// The id of the mount that holds what an open descriptor names, from the
// text of its /proc/self/fdinfo/<fd> (its "mnt_id:" line); none when the
// text has no such line.
std::optional<std::uint64_t> fdinfo_mount_id(std::string_view fdinfo);

// Whether the mount point holds the absolute path: it is the path itself
// or a whole-component prefix of it.
bool mount_point_holds(std::string_view mount_point, std::string_view path);

// The whole text of a small file of the system (in /proc or /sys); none
// when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

// What an overlay mount tells of the folders it renames.
struct OverlayMount {
  std::string mount_point;
  // The overlay's own folder mounted there: "/", unless a folder of the
  // overlay was mounted there on its own (a bind mount).
  std::string root;
  // The lower layers whose folders merge into the overlay's, topmost
  // first, named as they were when it was mounted; the layers that hold
  // only data are left out.
  std::vector<std::string> lower_layers;
  // The upper layer, named as it was when mounted; empty for an overlay of
  // lower layers alone (which changes nothing).
  std::string upper_layer;
  // Whether a folder of a lower layer is renamed (redirect_dir=on); none
  // when the mount does not say, which leaves the module's default.
  std::optional<bool> redirects_folders;
  // Whether the overlay keeps what it notes of its folders (opaque,
  // redirected) in the "user.overlay." attributes of its layers
  // (userxattr), not in the "trusted.overlay." ones.
  bool user_attributes = false;
  friend bool operator==(const OverlayMount&, const OverlayMount&) = default;
};

// The overlay mount of the mountinfo text that holds `path` (an absolute,
// canonical path): the one with the id `mount`, or, where no id is told
// (0), the one of the device `device` (major and minor, as makedev makes
// them) with the longest mount point that holds the path. None when that
// mount is no overlay, or is not found.
std::optional<OverlayMount> find_overlay_mount(std::string_view mountinfo, std::uint64_t mount,
                                               std::uint64_t device, std::string_view path);

}  // namespace kestrune::platform
