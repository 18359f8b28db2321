// What is left of the path: probes sent back to back give the narrowest
// link's capacity (the median over the pairs, `wbest_median_capacity`), a
// train gives the rate the path's traffic leaves over, and the two give the
// capacity still available. Times are the caller's, in microseconds; rates
// are bits a second.
#pragma once

#include <cstdint>
#include <optional>

#include "vrel/link/wbest_sensor.hpp"

namespace quenlor {

struct CapacitySensor {
  explicit CapacitySensor(std::uint64_t probe_bytes) { pairs.probe_size = static_cast<double>(probe_bytes) * 8.0; }

  std::optional<double> pending_first;  // first probe of the pair under way
  std::optional<double> train_first;
  CapacitySamples pairs;  // dispersions, and the bits in a probe
  double train_last = 0.0;
  std::uint32_t train_probes = 0;

  // Index 0 opens a pair; any other closes it, keeping a spread above 0.5 µs.
  void observe_pair(std::uint8_t index, double arrived) noexcept;
  void observe_train(double arrived) noexcept;
  std::optional<double> link_capacity() const { return wbest_median_capacity(pairs); }
  std::optional<double> train_rate() const noexcept;
  // (2 - C / R) x C, clamped to 0..C: a train arriving as fast as the narrowest
  // link leaves all of it, one arriving at half that rate nothing.
  std::optional<double> available() const;
  // Forgets every probe; the probe size stays.
  void reset() noexcept;
};

}  // namespace quenlor
