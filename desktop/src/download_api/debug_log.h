// Diagnostic lines of the resolution and manifest checks ("DEBUG_..."). They
// go to standard error, one whole line per write, and never change a result.
// Tests may capture the lines written on their own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::download_api {

// Writes `line` and a line feed to standard error (or to the capture active
// on this thread).
void debug_line(std::string_view line);

// While alive, lines written on the constructing thread are collected here
// instead of going to standard error.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // True when some line begins with `prefix`.
  bool has_line_starting(std::string_view prefix) const;

 private:
  friend void debug_line(std::string_view line);
  std::vector<std::string> lines_;
  DebugCapture* previous_;
};

}  // namespace kestrune::download_api
