// Mounts a test makes for itself, as root: a tmpfs, an overlay, a bind mount
// or a file system made in an image file, in a mount namespace of the test
// process's own. Nothing outside the process sees them; the processes it
// starts from then on (a driver) share them, and the namespace goes with the
// process. ctest runs each test in a process of its own, but the test
// program may also run them all in one: each mount is taken away again
// (lazily, whoever still uses it) when its object goes.
//
// An image is attached to a loop device of its own, found free by the
// system at the moment it is attached (so that tests running side by side
// never share one), that lets go of the image by itself once the file
// system is unmounted, however the test ends: with the process, its
// namespace and its mounts go too, and no loop device is left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kestrune::testing {

// Moves this thread, and the processes it starts from now on, into a mount
// namespace of its own whose mounts reach no other namespace. The reason
// when it cannot (no privilege, a sandbox).
std::expected<void, std::string> enter_private_mounts();

class PrivateMount {
 public:
  // A tmpfs at the folder `at`.
  static std::expected<PrivateMount, std::string> tmpfs(std::string at);
  // An overlay at the folder `at` with `options` ("lowerdir=...,upperdir=
  // ...,workdir=..."), named `source` in the mount table (which may be
  // empty).
  static std::expected<PrivateMount, std::string> overlay(std::string at, const std::string& options,
                                                          const std::string& source = "overlay");
  // The folder `from` mounted again at the folder `at` (a bind mount): the
  // same device, another mount.
  static std::expected<PrivateMount, std::string> bind(const std::string& from, std::string at);
  // A new file system of `type` ("ext4", "xfs", "btrfs": made by mkfs.<type>)
  // in the image file `image` (made, sparse, of `bytes`), mounted at the
  // folder `at` through a loop device. The reason when the file system
  // cannot be made (its tools missing) or mounted here. `options` go to
  // mkfs as they are ("-m", "reflink=0").
  static std::expected<PrivateMount, std::string> image(const std::string& image, const std::string& type,
                                                        std::uint64_t bytes, std::string at,
                                                        const std::vector<std::string>& options = {});

  PrivateMount(PrivateMount&& other) noexcept;
  PrivateMount& operator=(PrivateMount&& other) = delete;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount();

 private:
  explicit PrivateMount(std::string at) : at_(std::move(at)) {}
  std::string at_;  // empty once moved from
};

// Mounts taken away in the reverse order they were made: a mount made on
// top of another goes first.
class PrivateMounts {
 public:
  PrivateMounts() = default;
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  ~PrivateMounts() { clear(); }

  // Keeps the mount made, or passes its failure on.
  std::expected<void, std::string> keep(std::expected<PrivateMount, std::string> made);
  void clear();

 private:
  std::vector<PrivateMount> mounts_;
};

// A new btrfs subvolume at `path` (its folder on a btrfs mount).
std::expected<void, std::string> make_subvolume(const std::string& path);
// A snapshot of the btrfs subvolume `from` at `to`, on the same file system.
std::expected<void, std::string> snapshot_subvolume(const std::string& from, const std::string& to);

}  // namespace kestrune::testing
