#pragma once

// Small figures the benchmark programs share: times in milliseconds and the median of a run's
// samples.

#include <algorithm>
#include <chrono>
#include <vector>

namespace pvbench {

using Clock = std::chrono::steady_clock;

// The middle sample (the mean of the two middle ones for an even count), 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

inline double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double ms_since(Clock::time_point t) {
  return ms(Clock::now() - t);
}

}  // namespace pvbench
