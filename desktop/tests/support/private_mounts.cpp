#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace kestrune::testing {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<void, std::string> mount_at(const std::string& at, const char* type, const std::string& options) {
  if (::mount(type, at.c_str(), type, 0, options.c_str()) != 0) {
    return std::unexpected(failed(std::string("mount ") + type + " at " + at + " (" + options + ")"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failed("unshare(CLONE_NEWNS)"));
  // The copied mounts would otherwise pass what is mounted below them on
  // to the namespace they were copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(failed("making / private"));
  }
  return {};
}

std::expected<PrivateMount, std::string> PrivateMount::tmpfs(std::string at) {
  if (auto mounted = mount_at(at, "tmpfs", ""); !mounted) return std::unexpected(mounted.error());
  return PrivateMount(std::move(at));
}

std::expected<PrivateMount, std::string> PrivateMount::overlay(std::string at, const std::string& options) {
  if (auto mounted = mount_at(at, "overlay", options); !mounted) return std::unexpected(mounted.error());
  return PrivateMount(std::move(at));
}

PrivateMount::PrivateMount(PrivateMount&& other) noexcept : at_(std::move(other.at_)) { other.at_.clear(); }

PrivateMount::~PrivateMount() {
  if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace kestrune::testing
