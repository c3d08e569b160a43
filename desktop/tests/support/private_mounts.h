// Mounts a test makes for itself, as root: a tmpfs, an overlay or a file
// system made afresh in an image file, in a mount
// namespace of the test process's own. Nothing outside the process sees
// them; the processes it starts from then on (a driver) share them, and the
// namespace goes with the process. ctest runs each test in a process of its
// own, but the test program may also run them all in one: each mount is
// taken away again (lazily, whoever still uses it) when its object goes.
#pragma once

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
  // ...,workdir=...").
  static std::expected<PrivateMount, std::string> overlay(std::string at, const std::string& options);
  // A file system of `type` made by mkfs.<type> with `options` in a sparse
  // image file of `mib` MiB at `image`, mounted at the folder `at` through a
  // loop device, which goes with the mount. The reason when it cannot (no
  // such mkfs here, no loop device).
  static std::expected<PrivateMount, std::string> image(std::string at, const std::string& image,
                                                        const std::string& type,
                                                        const std::vector<std::string>& options, int mib);

  PrivateMount(PrivateMount&& other) noexcept;
  PrivateMount& operator=(PrivateMount&& other) = delete;
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;
  ~PrivateMount();

 private:
  explicit PrivateMount(std::string at) : at_(std::move(at)) {}
  std::string at_;  // empty once moved from
};

}  // namespace kestrune::testing
