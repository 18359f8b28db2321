/*
 * Turns each packet-pair gap into a rate, sorts the rates and takes their median.
 */
#include "vrel/link/wbest_sensor.hpp"

#include <algorithm>

namespace quenlor {

void sort_f64_samples(std::span<double> values) { std::stable_sort(values.begin(), values.end()); }

std::optional<double> wbest_median_capacity(const CapacitySamples& samples) {
  const auto& gaps = samples.dispersions_us;
  if (gaps.empty()) return std::nullopt;
  std::vector<double> rates;
  rates.reserve(gaps.size());
  for (double gap : gaps) rates.push_back(samples.probe_size * 1'000'000.0 / gap);
  sort_f64_samples(rates);
  // Four rates give mid 2, so indexes 1 and 2 are averaged; three give mid 1, the middle one.
  const std::size_t mid = rates.size() / 2;
  if (rates.size() % 2 == 1) return rates[mid];
  return (rates[mid - 1] + rates[mid]) / 2.0;
}

}  // namespace quenlor
