// One step of a benchmark measured over several rounds beside a reference:
// the two times of each round, their ratio (ours ÷ reference, the two run
// one after the other) and our process's peak memory; printed as
// min / median / max with the targets.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "harness/spread.h"

namespace kestrune::bench {

struct StepFigures {
  std::vector<double> ours;       // seconds
  std::vector<double> reference;  // seconds
  std::vector<double> ratio;
  std::vector<double> peak_mib;

  void add(double ours_seconds, double reference_seconds, double ours_peak_mib) {
    ours.push_back(ours_seconds);
    reference.push_back(reference_seconds);
    ratio.push_back(ours_seconds / reference_seconds);
    peak_mib.push_back(ours_peak_mib);
  }
};

// Two lines: the step's times beside the reference's, and its ratio and
// peak memory beside the targets (a target of 0 is not printed).
inline void print_step(const std::string& step, const std::string& reference, const StepFigures& f,
                       double ratio_target, double peak_target_mib) {
  std::printf("%-26s %s s   beside %s: %s s\n", step.c_str(), spread_text(spread_of(f.ours)).c_str(),
              reference.c_str(), spread_text(spread_of(f.reference)).c_str());
  const Spread ratio = spread_of(f.ratio);
  std::printf("%-26s ratio %s (target <= %.1f: %s)", "", spread_text(ratio).c_str(), ratio_target,
              ratio.median <= ratio_target ? "met by the median" : "NOT met by the median");
  if (peak_target_mib > 0) {
    const Spread peak = spread_of(f.peak_mib);
    std::printf(", peak RSS %.1f MiB (target <= %.1f: %s)", peak.max, peak_target_mib,
                peak.max <= peak_target_mib ? "met" : "NOT met");
  }
  std::printf("\n");
}

}  // namespace kestrune::bench
