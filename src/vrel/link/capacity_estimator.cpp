/*
 * Turns probe arrival times into two rates, one from the gaps within pairs and one from a train's
 * whole span, and combines them into what is still available; pairs and trains keep separate
 * state, so they may interleave.
 */
#include "vrel/link/capacity_estimator.hpp"

#include <algorithm>

namespace quenlor {

void CapacitySensor::observe_pair(std::uint8_t index, double arrived) noexcept {
  if (index == 0) {
    pending_first = arrived;
    return;
  }
  if (!pending_first) return;
  const double gap = arrived - *pending_first;
  pending_first.reset();
  // Only spreads above half a microsecond: the rates stay finite and positive.
  if (gap > 0.5) pairs.dispersions_us.push_back(gap);
}

void CapacitySensor::observe_train(double arrived) noexcept {
  if (!train_first) train_first = arrived;
  train_last = arrived;
  train_probes += 1;
}

std::optional<double> CapacitySensor::train_rate() const noexcept {
  if (!train_first || train_probes < 2) return std::nullopt;
  const double span = train_last - *train_first;
  if (!(span > 0.0)) return std::nullopt;
  // n probes have n - 1 gaps: 11 probes over 10,000 µs are 1,000 µs apart, so 12,000-bit probes
  // give 12,000,000 bits a second.
  return pairs.probe_size * 1'000'000.0 / (span / static_cast<double>(train_probes - 1));
}

std::optional<double> CapacitySensor::available() const {
  const auto capacity = link_capacity();
  const auto rate = train_rate();
  if (!capacity || !rate || !(*rate > 0.0)) return std::nullopt;
  // With C = 100 and R = 80 this is (2 - 1.25) x 100 = 75.
  return std::clamp((2.0 - *capacity / *rate) * *capacity, 0.0, *capacity);
}

void CapacitySensor::reset() noexcept {
  pending_first.reset();
  train_first.reset();
  pairs.dispersions_us.clear();
  train_last = 0.0;
  train_probes = 0;
}

}  // namespace quenlor
