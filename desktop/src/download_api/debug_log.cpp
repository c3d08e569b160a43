#include "download_api/debug_log.h"

#include <cstdio>

namespace kestrune::download_api {
namespace {
thread_local DebugCapture* active_capture = nullptr;
}  // namespace

void debug_line(std::string_view line) {
  if (active_capture != nullptr) {
    active_capture->lines_.emplace_back(line);
    return;
  }
  std::string whole(line);
  whole += '\n';
  // One write per line, so lines of concurrent calls do not interleave.
  (void)std::fwrite(whole.data(), 1, whole.size(), stderr);
}

DebugCapture::DebugCapture() : previous_(active_capture) { active_capture = this; }
DebugCapture::~DebugCapture() { active_capture = previous_; }

bool DebugCapture::has_line_starting(std::string_view prefix) const {
  for (const auto& line : lines_) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace kestrune::download_api
