// A command's peak resident memory beside its figure, 20 MiB and 1 KiB for
// each file of the release, with the memory per file it took above the
// base: a driver that only reads the saved state
// (`downloader_installation_state`), whose peak is what any command costs
// before it holds a file's record.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "harness/spread.h"

namespace kestrune::bench {

// 20 MiB + 1 KiB per file.
inline double peak_figure_mib(std::size_t files) { return 20.0 + static_cast<double>(files) / 1024.0; }

// " = base + 0.96 KiB per file; target <= 68.8 MiB: met": `typical` above
// the base, per file; met when `largest` is within the figure.
inline std::string per_file_text(double typical_mib, double largest_mib, double base_mib, std::size_t files) {
  const double target = peak_figure_mib(files);
  char text[128];
  std::snprintf(text, sizeof text, " = base + %.2f KiB per file; target <= %.1f MiB: %s",
                (typical_mib - base_mib) * 1024.0 / static_cast<double>(files), target,
                largest_mib <= target ? "met" : "NOT met");
  return text;
}

// "peak RSS 62.5 MiB (min 62.5, max 62.6) = base + 0.96 KiB per file;
// target <= 68.8 MiB: met", the median's memory per file; met when the
// largest peak is within the figure.
inline std::string peak_memory_text(const Spread& peak, double base_mib, std::size_t files) {
  char text[96];
  std::snprintf(text, sizeof text, "peak RSS %.1f MiB (min %.1f, max %.1f)", peak.median, peak.min, peak.max);
  return text + per_file_text(peak.median, peak.max, base_mib, files);
}

// The same for one run: "peak RSS 34.0 MiB = base + ...".
inline std::string peak_memory_text(double peak_mib, double base_mib, std::size_t files) {
  char text[48];
  std::snprintf(text, sizeof text, "peak RSS %.1f MiB", peak_mib);
  return text + per_file_text(peak_mib, peak_mib, base_mib, files);
}

}  // namespace kestrune::bench
