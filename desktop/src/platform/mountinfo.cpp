/*
 * Reads the kernel's text about mounts and picks from the mount table the overlay that holds a
 * path. find_overlay_mount drives the search: mount_lines cuts the text into views, number or
 * device_number matches a line against the wanted mount, and read_overlay_options fills the result
 * from a fitting line's super options. Escapes are undone only after the text is split, so an
 * escaped blank or comma cannot split a field. No state is kept between calls.
 */
#include "platform/mountinfo.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace kestrune::platform {
namespace {

// The layers of a "lowerdir=" option as they were typed: split at ':', a
// backslash taking the character after it as it is; "::" begins the
// layers that hold only data.
std::vector<std::string> typed_lower_layers(std::string_view value) {
  std::vector<std::string> layers;
  std::string layer;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to take, so it is kept as a character.
    if (value[i] == '\\' && i + 1 < value.size()) {
      layer += value[++i];
    } else if (value[i] != ':') {
      layer += value[i];
    } else {
      layers.push_back(std::move(layer));
      layer.clear();
      // The layer before the first colon is already stored, so "/img/base::/img/data" gives
      // "/img/base" alone.
      if (i + 1 < value.size() && value[i + 1] == ':') return layers;
    }
  }
  layers.push_back(std::move(layer));
  return layers;
}

// The overlay's layers and modes from its super options. The options are
// split at commas (one within a value is written \054); a "lowerdir=" value
// keeps the escapes it was typed with, while each "lowerdir+=" names one
// layer as it is.
void read_overlay_options(std::string_view options, OverlayMount& overlay) {
  std::size_t pos = 0;
  while (pos <= options.size()) {
    const std::size_t end = std::min(options.find(',', pos), options.size());
    // Split first, unescape after: the comma of a \054 would otherwise end the option early. For
    // "lowerdir=" this is the first of two rounds: "l\134:1" becomes "l\:1" here and "l:1" in
    // typed_lower_layers.
    const std::string option = unescape_mount_field(options.substr(pos, end - pos));
    pos = end + 1;
    if (option.starts_with("lowerdir=")) {
      for (std::string& layer : typed_lower_layers(std::string_view(option).substr(9))) {
        overlay.lower_layers.push_back(std::move(layer));
      }
    } else if (option.starts_with("lowerdir+=")) {
      overlay.lower_layers.push_back(option.substr(10));
    } else if (option.starts_with("upperdir=")) {
      overlay.upper_layer = option.substr(9);
    } else if (option.starts_with("redirect_dir=")) {
      // Another value, such as "follow" or "off", is stored as false; without the option the field
      // stays unset, which is a different answer.
      overlay.redirects_folders = option.substr(13) == "on";
    } else if (option == "userxattr") {
      overlay.user_attributes = true;
    }
  }
}

// A decimal number that fills the whole text. from_chars stops at the first character that is no
// digit, so the end is checked as well: "69x" gives none, as do an empty text and a value beyond
// 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "major:minor" as makedev makes it.
std::optional<std::uint64_t> device_number(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, colon));
  const auto minor = number(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

// The fields of one line, split at each blank: two blanks in a row hold an
// empty field between them.
std::vector<std::string_view> split_mount_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  if (line.empty()) return fields;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // \054 gives (0 << 6) | (5 << 3) | 4 = 44, a comma. The first digit stops at 3 because \377 is
    // the largest value a byte holds; a backslash without three such digits is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1];
      const char b = field[i + 2];
      const char c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountLine> mount_lines(std::string_view mountinfo) {
  std::vector<MountLine> lines;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    const std::size_t end = mountinfo.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? mountinfo.size() : end;
    const std::vector<std::string_view> fields = split_mount_fields(mountinfo.substr(pos, stop - pos));
    pos = stop + 1;
    // id parent major:minor root mount-point options [optional...] - type source super
    if (fields.size() < 7) continue;
    // Six fields come before the optional ones, whose number varies, so the "-" is searched for
    // from index 6.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    // The views point into the caller's text, which must outlive the lines.
    lines.push_back(MountLine{fields[0], fields[2], fields[3], fields[4], fields[separator + 1],
                              separator + 3 < fields.size() ? fields[separator + 3] : std::string_view()});
  }
  return lines;
}

std::optional<std::uint64_t> fdinfo_mount_id(std::string_view fdinfo) {
  constexpr std::string_view kKey = "mnt_id:";
  std::size_t pos = 0;
  while (pos < fdinfo.size()) {
    const std::size_t end = std::min(fdinfo.find('\n', pos), fdinfo.size());
    std::string_view line = fdinfo.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return number(line);
  }
  return std::nullopt;
}

bool mount_point_holds(std::string_view mount_point, std::string_view path) {
  // The root needs its own case: it already ends in the '/' that the last check expects after the
  // mount point, so "/srv" would fail there.
  if (mount_point == "/") return path.starts_with('/');
  if (!path.starts_with(mount_point)) return false;
  // "/srv/game" holds "/srv/game/data" but not "/srv/gamer", where the next character is 'r'.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The text may come in several pieces, so only a read of 0 bytes ends it.
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<OverlayMount> find_overlay_mount(std::string_view mountinfo, std::uint64_t mount,
                                               std::uint64_t device, std::string_view path) {
  std::optional<OverlayMount> best;
  for (const MountLine& line : mount_lines(mountinfo)) {
    if (mount != 0) {
      if (number(line.id) != mount) continue;
    } else if (device_number(line.device) != device) {
      continue;
    }
    if (line.type != "overlay") continue;
    std::string mount_point = unescape_mount_field(line.mount_point);
    if (!mount_point_holds(mount_point, path)) continue;
    // Only a strictly shorter mount point loses, so of two fitting lines with equal ones the later
    // wins.
    if (best && mount_point.size() < best->mount_point.size()) continue;
    // Start afresh: read_overlay_options appends layers and sets only the options it finds, so
    // what an earlier line left would mix in.
    best = OverlayMount{};
    best->mount_point = std::move(mount_point);
    best->root = unescape_mount_field(line.root);
    read_overlay_options(line.super_options, *best);
  }
  return best;
}

}  // namespace kestrune::platform
