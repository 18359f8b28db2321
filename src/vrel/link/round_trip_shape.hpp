// Whether round trips fall into two groups: the running central moments up to
// the fourth, and the bimodality coefficient read from them. Five numbers,
// whatever is fed.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor {

struct RoundTripMoments {
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;  // sums of the deviations' powers
  double m3 = 0.0;
  double m4 = 0.0;

  void observe(double x) noexcept;
  // (skewness^2 + 1) / kurtosis: about 1/3 for one normal cluster, near 1 for
  // two tight groups. None below 30 values or when they are all equal.
  std::optional<double> two_groups() const noexcept;
  // How far the coefficient stands above 5/9, scaled to 0..1, in single precision.
  float wireless_confidence() const noexcept;
};

}  // namespace quenlor
