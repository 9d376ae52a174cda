#pragma once
// Pitch measurement for tests: an estimate independent of the code under test.
#include <cstddef>
#include <span>
#include <vector>

namespace zt41_test {

enum class Edge { Rising, Falling };

// Frequency (Hz) of a periodic signal sampled at `rate`, from its crossings of
// its own mean in one direction, each located by linear interpolation between
// samples. Crossing k lies at t0 + k x period, so the least-squares slope of
// the crossing times averages out the interpolation error of each one.
// Returns 0 when fewer than two crossings are found.
inline double crossing_hz(std::span<const double> x, double rate, Edge edge = Edge::Rising) {
  if (x.size() < 2) return 0.0;
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  std::vector<double> times;
  for (std::size_t i = 1; i < x.size(); ++i) {
    const double a = x[i - 1] - mean, b = x[i] - mean;
    const bool crossed = edge == Edge::Rising ? (a < 0 && b >= 0) : (a > 0 && b <= 0);
    if (crossed) times.push_back(static_cast<double>(i - 1) + a / (a - b));
  }
  if (times.size() < 2) return 0.0;
  const double n = static_cast<double>(times.size());
  const double k_mean = (n - 1) / 2;
  double t_mean = 0.0;
  for (double t : times) t_mean += t;
  t_mean /= n;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double dk = static_cast<double>(k) - k_mean;
    sxy += dk * (times[k] - t_mean);
    sxx += dk * dk;
  }
  return rate * sxx / sxy;
}

} // namespace zt41_test
