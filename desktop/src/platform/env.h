// Everything the program reaches outside itself, other than the network and
// the environment variables: files, the volumes that hold them, the clock,
// pauses and diagnostic lines. One Env is built at start-up and handed down
// to every module; nothing below the hosts reaches these any other way.
//
// The virtual operations are primitives that never call one another, so a
// wrapper that overrides one of them (EnvWrapper) changes that part for
// every caller, the non-virtual helpers included. Every operation may be
// called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/sleeper.h"
#include "platform/volume_probe.h"

namespace kestrune::platform {

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  virtual FileSystem& files() = 0;
  virtual const VolumeProbe& volumes() = 0;
  virtual const Clock& clock() = 0;
  // A fresh sleeper; cancelling it cuts short only its own pauses.
  virtual std::unique_ptr<Sleeper> new_sleeper() = 0;
  // One diagnostic line, without its line end. Lines never change a result.
  virtual void diagnostic(std::string_view line) = 0;
  // The directory that belongs to this user alone for temporary files (the
  // installation log keeps a copy there), asked afresh at every call; none
  // when there is no such directory.
  virtual std::optional<std::string> user_temp_directory() = 0;

  // One pause that nothing cuts short.
  void pause(std::chrono::milliseconds duration);
  // The volume that holds `path`. A failed probe writes its line and gives
  // FilesystemUnavailable.
  std::expected<VolumeInfo, InstallationError> probe_volume(const std::string& path);
};

// The real one: the POSIX file system, the mount table, the system clock,
// real pauses, standard error and the user's temporary directory of the
// process environment. It lives as long as the process.
Env& system_env();

// Passes every operation to another Env; a test overrides the part it
// replaces and keeps the rest.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(&target) {}

  FileSystem& files() override { return target_->files(); }
  const VolumeProbe& volumes() override { return target_->volumes(); }
  const Clock& clock() override { return target_->clock(); }
  std::unique_ptr<Sleeper> new_sleeper() override { return target_->new_sleeper(); }
  void diagnostic(std::string_view line) override { target_->diagnostic(line); }
  std::optional<std::string> user_temp_directory() override { return target_->user_temp_directory(); }

  Env& target() const { return *target_; }

 private:
  Env* target_;
};

}  // namespace kestrune::platform
