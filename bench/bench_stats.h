// Small statistics shared by the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

// The middle value (the upper one of an even count); 0 for no values.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
