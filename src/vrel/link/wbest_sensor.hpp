// The packet-pair capacity core: the median over the pairs' dispersions of
// the probe size carried per second. Shared by `Capacity` and the block-code
// receiver.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace quenlor {

struct CapacitySamples {
  std::vector<double> dispersions_us;  // each above 0.5: the owner keeps only such gaps
  double probe_size = 0.0;             // in the unit the capacity is wanted in (bits, for `Capacity`)
};

// Sorts finite values ascending in place, keeping equal values in their order.
void sort_f64_samples(std::span<double> values);

// None without a dispersion; else the median of probe_size x 10^6 / d over the
// dispersions d (the mean of the two middle rates for an even count).
std::optional<double> wbest_median_capacity(const CapacitySamples& samples);

}  // namespace quenlor
