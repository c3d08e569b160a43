#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the program `argv[0]`, found in the folders system tools live in,
// with its output thrown away; the reason when it does not end well.
std::expected<void, std::string> run_tool(std::vector<std::string> argv) {
  std::string program;
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((folder + argv[0]).c_str(), X_OK) == 0) {
      program = folder + argv[0];
      break;
    }
  }
  if (program.empty()) return std::unexpected(argv[0] + " is not installed here");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(program + " could not be started: " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(failed("waitpid"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(program + " failed");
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

std::expected<PrivateMount, std::string> PrivateMount::image(std::string at, const std::string& image,
                                                             const std::string& type,
                                                             const std::vector<std::string>& options, int mib) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("creating " + image));
  const bool sized = ::ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
  ::close(fd);
  if (!sized) return std::unexpected(failed("sizing " + image));
  std::vector<std::string> mkfs{"mkfs." + type};
  mkfs.insert(mkfs.end(), options.begin(), options.end());
  mkfs.push_back(image);
  if (auto made = run_tool(std::move(mkfs)); !made) return std::unexpected(made.error());
  if (auto mounted = run_tool({"mount", "-t", type, "-o", "loop", image, at}); !mounted) {
    return std::unexpected(mounted.error());
  }
  return PrivateMount(std::move(at));
}

PrivateMount::PrivateMount(PrivateMount&& other) noexcept : at_(std::move(other.at_)) { other.at_.clear(); }

PrivateMount::~PrivateMount() {
  if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace kestrune::testing
