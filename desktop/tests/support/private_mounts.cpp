/*
 * Creates tmpfs, overlay, bind and loop-backed mounts through direct system calls and ties each
 * one to an object whose destructor unmounts it. A mount is made first and wrapped in a
 * PrivateMount only after it succeeded, so a failed call leaves no object that would unmount
 * something else. For an image the steps run in a fixed order: size the file, run mkfs on it as a
 * child program, attach it to a loop device, mount that device. Failures come back as text with
 * the system's reason in it. The mounts land in whatever namespace the calling thread is in, so
 * enter_private_mounts has to come before them if they are to stay private.
 */
#include "support/private_mounts.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace kestrune::testing {
namespace {

// Reads errno, so it has to be called before anything else that may change it. In a return
// statement the text is built before the local descriptors are closed, so their close() cannot
// spoil the reason.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The options go to the file system as its data string, while the generic mount flags stay 0. The
// source is only a label for the types mounted this way.
std::expected<void, std::string> mount_at(const std::string& at, const char* type, const std::string& options,
                                          const std::string& source) {
  if (::mount(source.c_str(), at.c_str(), type, 0, options.c_str()) != 0) {
    return std::unexpected(failed(std::string("mount ") + type + " at " + at + " (" + options + ")"));
  }
  return {};
}

// A descriptor closed when this goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed open is stored as -1, so callers can wrap the result first and test get()
    // afterwards.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The program `name` where the system keeps such tools; empty when none.
std::string tool(const std::string& name) {
  // The first folder with an executable of that name wins. PATH is not consulted, so the result
  // does not depend on the environment the test was started with.
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs `argv` (argv[0] a path) to its end, its output dropped.
std::expected<void, std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn. The const_cast is there
  // only because posix_spawn takes char* const[].
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno, which is why failed() is not used
  // here.
  if (spawned != 0) return std::unexpected("cannot run " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  // A signal that arrives during the wait makes waitpid fail with EINTR while the child still
  // runs, so the wait is taken up again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(failed("waiting for " + argv[0]));
  }
  // Death by a signal counts as failure too. The number reported is the raw wait status, not the
  // exit code: on Linux an exit code of 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(argv[0] + " failed (status " + std::to_string(status) + ")");
  }
  return {};
}

// A new file system of `type` in the file `image`.
std::expected<void, std::string> make_file_system(const std::string& image, const std::string& type,
                                                  std::uint64_t bytes, const std::vector<std::string>& options) {
  const std::string mkfs = tool("mkfs." + type);
  if (mkfs.empty()) return std::unexpected("mkfs." + type + " is not installed");
  {
    // O_EXCL makes an image that already exists an error instead of overwriting it, so each image
    // needs a path of its own. The block closes the descriptor before mkfs opens the file.
    const Fd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(failed("create " + image));
    // Growing the empty file by ftruncate gives it its full size without writing data, so a large
    // image takes up little space at first.
    if (::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) return std::unexpected(failed("size " + image));
  }
  // mkfs.ext4 spells its force option -F, while mkfs.xfs and mkfs.btrfs use -f.
  const std::string force = type == "ext4" ? "-F" : "-f";
  std::vector<std::string> argv{mkfs, "-q", force};
  // The caller's options go before the image, which stays the last argument.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  return run(argv);
}

// Mounts the file system in `image` at `at` through a loop device of its
// own. The device is set to let go of the image once nothing holds it
// open: the mount holds it from the moment it is made, so the device goes
// with the mount, and at once when the mount fails.
std::expected<void, std::string> mount_image(const std::string& image, const std::string& type,
                                             const std::string& at) {
  const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) return std::unexpected(failed("open /dev/loop-control"));
  // The loop device takes its own hold on the image when it is configured, so this descriptor may
  // close on return.
  const Fd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) return std::unexpected(failed("open " + image));
  // Another test may take the free device between the question and the
  // attachment: that one is busy then, and another is asked for.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) return std::unexpected(failed("find a free loop device"));
    const std::string device = "/dev/loop" + std::to_string(number);
    // Stays open until after the mount call. With autoclear set, closing it earlier would detach
    // the image before the mount could take hold of the device.
    const Fd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (loop.get() < 0) {
      if (errno == ENOENT) continue;  // made by the question, its node not there yet
      return std::unexpected(failed("open " + device));
    }
    // LOOP_CONFIGURE sets the backing file and the flags in one step, so the device is never
    // attached without autoclear.
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // The name is only informative. The structure starts zeroed and at most LO_NAME_SIZE - 1 bytes
    // are copied, so it stays terminated.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      return std::unexpected(failed("attach " + image + " to " + device));
    }
    if (::mount(device.c_str(), at.c_str(), type.c_str(), 0, nullptr) != 0) {
      return std::unexpected(failed("mount " + type + " from " + device + " at " + at));
    }
    return {};
  }
  return std::unexpected("no loop device stayed free for " + image);
}

}  // namespace

std::expected<void, std::string> enter_private_mounts() {
  // The unshare has to come first: changing the propagation of / before it would alter the mounts
  // of the namespace being left.
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failed("unshare(CLONE_NEWNS)"));
  // The copied mounts would otherwise pass what is mounted below them on
  // to the namespace they were copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(failed("making / private"));
  }
  return {};
}

std::expected<PrivateMount, std::string> PrivateMount::tmpfs(std::string at) {
  if (auto mounted = mount_at(at, "tmpfs", "", "tmpfs"); !mounted) return std::unexpected(mounted.error());
  return PrivateMount(std::move(at));
}

std::expected<PrivateMount, std::string> PrivateMount::overlay(std::string at, const std::string& options,
                                                               const std::string& source) {
  if (auto mounted = mount_at(at, "overlay", options, source); !mounted) return std::unexpected(mounted.error());
  return PrivateMount(std::move(at));
}

std::expected<PrivateMount, std::string> PrivateMount::bind(const std::string& from, std::string at) {
  // MS_BIND without MS_REC carries over only the mount that holds `from`; other mounts below that
  // folder do not appear at `at`.
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(failed("bind " + from + " at " + at));
  }
  return PrivateMount(std::move(at));
}

std::expected<PrivateMount, std::string> PrivateMount::image(const std::string& image, const std::string& type,
                                                             std::uint64_t bytes, std::string at,
                                                             const std::vector<std::string>& options) {
  // The image file is left in place when the object goes, and also when the mount below fails;
  // removing it is up to the caller.
  if (auto made = make_file_system(image, type, bytes, options); !made) return std::unexpected(made.error());
  if (auto mounted = mount_image(image, type, at); !mounted) return std::unexpected(mounted.error());
  return PrivateMount(std::move(at));
}

// The standard does not promise that a moved-from string is empty. If the path stayed behind, the
// old object's destructor would unmount what the new one now owns.
PrivateMount::PrivateMount(PrivateMount&& other) noexcept : at_(std::move(other.at_)) { other.at_.clear(); }

PrivateMount::~PrivateMount() {
  // Unmounting goes by path and takes the topmost mount there, so the order matters when mounts
  // are stacked. A destructor has nobody to report to, so the result is dropped.
  if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
}

std::expected<void, std::string> PrivateMounts::keep(std::expected<PrivateMount, std::string> made) {
  if (!made) return std::unexpected(made.error());
  // The position in the vector records the order of making, which clear() relies on.
  mounts_.push_back(std::move(*made));
  return {};
}

// Pops from the back one at a time, because the standard does not fix the order in which
// vector::clear() destroys its elements.
void PrivateMounts::clear() {
  while (!mounts_.empty()) mounts_.pop_back();
}

std::expected<void, std::string> make_subvolume(const std::string& path) {
  const std::filesystem::path p(path);
  // The ioctl acts on the parent folder and takes only the new name: for /mnt/b/vol it opens
  // /mnt/b and passes "vol". A trailing slash would leave the name empty, so the path must not
  // have one.
  const Fd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(failed("open " + p.parent_path().string()));
  btrfs_ioctl_vol_args args{};
  std::strncpy(args.name, p.filename().c_str(), BTRFS_PATH_NAME_MAX);
  if (::ioctl(parent.get(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0) {
    return std::unexpected(failed("make the subvolume " + path));
  }
  return {};
}

std::expected<void, std::string> snapshot_subvolume(const std::string& from, const std::string& to) {
  const std::filesystem::path target(to);
  const Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(failed("open " + from));
  const Fd parent(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(failed("open " + target.parent_path().string()));
  btrfs_ioctl_vol_args_v2 args{};
  // The source is named by its descriptor, which has to stay open until the ioctl returns. The
  // flags stay zero, so the snapshot is writable.
  args.fd = source.get();
  std::strncpy(args.name, target.filename().c_str(), BTRFS_SUBVOL_NAME_MAX);
  if (::ioctl(parent.get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    return std::unexpected(failed("snapshot " + from + " at " + to));
  }
  return {};
}

}  // namespace kestrune::testing
