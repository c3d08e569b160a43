// The spread of a few rounds' figures: min / median / max.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// Takes a copy, so the sort leaves the caller's rounds in their order; no values give three zeros.
inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Of 1, 2, 4 and 9 the median is (2 + 4) / 2 = 3; of three values it is the one at index 1.
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Spread{values.front(), median, values.back()};
}

// "1.23 / 1.40 / 1.52".
inline std::string spread_text(const Spread& s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", s.min, s.median, s.max);
  return text;
}

}  // namespace kestrune::bench
