#include "vrel/link/traffic_forecast.hpp"

#include <algorithm>
#include <cmath>

namespace quenlor {

void ForecastState::observe(std::uint64_t bytes, double seconds) noexcept {
  const double rate = 8.0 * static_cast<double>(bytes) / seconds;
  const double noise = (0.15 * rate) * (0.15 * rate);
  // A forecast that has seen only empty intervals has learnt nothing: with its
  // estimate and variance both 0 no later gain could move it, so the next
  // interval starts it afresh.
  if (!started || (estimate == 0.0 && variance == 0.0)) {
    estimate = rate;
    variance = noise;
    started = true;
    return;
  }
  // The process noise grows with the rate; the measurement noise is floored at
  // 1 in the gain only, so a run of empty intervals keeps the gain defined.
  const double predicted = variance + (0.25 * estimate) * (0.25 * estimate);
  const double gain = predicted / (std::max(noise, 1.0) + predicted);
  estimate += gain * (rate - estimate);
  variance = (1.0 - gain) * predicted;
}

bool ForecastState::rate_is_finite(std::uint64_t bytes, double seconds) noexcept {
  return std::isfinite(8.0 * static_cast<double>(bytes) / seconds);
}

double ForecastState::next_rate() const noexcept {
  if (!started) return 0.0;
  const double spread = std::sqrt((0.25 * estimate) * (0.25 * estimate) + variance);
  return std::max(estimate - 1.645 * spread, 0.0);  // one-sided 95 % point
}

}  // namespace quenlor
