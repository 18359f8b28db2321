// The next interval's traffic from the last ones: a one-dimensional Kalman
// filter over the intervals' rates, and a cautious forecast (the rate the next
// interval carries at least, with about 95 % confidence). Bits a second.
#pragma once

#include <cstdint>

namespace quenlor {

struct ForecastState {
  double estimate = 0.0;
  double variance = 0.0;
  bool started = false;

  // Whether the interval's rate fits a finite number: an interval of a few
  // hundred zeros after the point gives an infinite one, which would leave the
  // filter at NaN for good.
  static bool rate_is_finite(std::uint64_t bytes, double seconds) noexcept;
  // `seconds` is finite and above zero and the rate finite (the caller checks).
  void observe(std::uint64_t bytes, double seconds) noexcept;
  double mean_rate() const noexcept { return estimate; }
  double next_rate() const noexcept;
};

}  // namespace quenlor
