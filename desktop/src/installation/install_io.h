// What the installation code touches the outside world through: the disk,
// the pauses between retries, diagnostic lines and the place of the
// installation log's per-user copy. Tests hand in their own (a file system
// that fails on cue, a pause that returns at once, a sink that keeps lines).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/diagnostic_line.h"
#include "platform/file_system.h"

namespace kestrune::installation {

// Blocks the calling thread for the given time.
using Pause = std::function<void(std::chrono::milliseconds)>;

struct InstallIo {
  platform::FileSystem* fs = nullptr;
  Pause pause;
  // Lines meant for standard error.
  platform::DiagnosticSink diagnostic;
  // The directory of the installation log's per-user copy, asked at every
  // line; none skips that copy.
  std::function<std::optional<std::string>()> log_directory;
};

// The real disk, real pauses, standard error and the per-user temporary
// directory of the process environment.
const InstallIo& system_io();

}  // namespace kestrune::installation
