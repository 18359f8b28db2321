#include "vrel/link/periodicity_sensor.hpp"

#include <algorithm>
#include <cmath>

namespace quenlor {

void periodicity_observe(PeriodicityState& s, double delay, std::uint64_t at) noexcept {
  if (!s.started) {
    s.bucket_start = at;
    s.started = true;
  }
  // Measured from the bucket's start, so a time near 2^64 cannot wrap the end
  // of the bucket round to a small number.
  const std::uint64_t elapsed = at > s.bucket_start ? at - s.bucket_start : 0;
  if (elapsed < kPeriodicityBucketUs) {
    s.sum += delay;
    s.count += 1;
    return;
  }
  // The bucket under way closes, and each whole bucket passed with no delay
  // repeats its mean. Past 120 repeats the history holds nothing else, so the
  // pushes stop there and the start moves to the bucket holding `at` in one step.
  const double mean = s.sum / s.count;
  const std::uint64_t passed = elapsed / kPeriodicityBucketUs;
  const std::uint64_t pushes = std::min<std::uint64_t>(passed, kPeriodicityBuckets);
  for (std::uint64_t i = 0; i < pushes; ++i) s.buckets.push(mean);
  s.bucket_start += passed * kPeriodicityBucketUs;
  s.sum = delay;
  s.count = 1;
}

std::optional<Beat> periodicity_period(const PeriodicityState& s) noexcept {
  const auto& b = s.buckets;
  const std::size_t n = b.size();
  if (n < 16) return std::nullopt;
  double mean = 0.0;
  for (std::size_t k = 0; k < n; ++k) mean += b[k];
  mean /= static_cast<double>(n);
  double variance = 0.0;
  for (std::size_t k = 0; k < n; ++k) variance += (b[k] - mean) * (b[k] - mean);
  if (!(variance > 0.0)) return std::nullopt;  // constant, or NaN in the history
  const std::size_t last_lag = std::min<std::size_t>(n / 2, 40);
  std::size_t best_lag = 0;
  double best_r = 0.0;
  for (std::size_t lag = 8; lag <= last_lag; ++lag) {
    double products = 0.0;
    for (std::size_t k = 0; k + lag < n; ++k) products += (b[k + lag] - mean) * (b[k] - mean);
    const double r = products / variance;
    if (r > best_r) {  // strictly: the first of equal values stays
      best_r = r;
      best_lag = lag;
    }
  }
  if (best_lag == 0 || best_r < 0.4) return std::nullopt;
  return Beat{static_cast<double>(best_lag) * 0.5, best_r};
}

std::optional<double> periodicity_seconds_to_next(const PeriodicityState& s) noexcept {
  const auto beat = periodicity_period(s);
  if (!beat) return std::nullopt;
  const auto period = static_cast<std::size_t>(std::lround(beat->seconds / 0.5));
  const auto& b = s.buckets;
  const std::size_t n = b.size();
  const std::size_t from = n > period ? n - period : 0;
  std::size_t spike = from;
  for (std::size_t k = from; k < n; ++k) {
    if (b[k] >= b[spike]) spike = k;  // the later of equal spikes
  }
  const std::size_t since = (n - 1) - spike;
  return static_cast<double>(period > since ? period - since : 0) * 0.5;
}

}  // namespace quenlor
