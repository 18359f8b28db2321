/*
 * Folds each value into running sums without storing it, then turns those sums into a shape ratio
 * and a confidence on demand.
 */
#include "vrel/link/round_trip_shape.hpp"

#include <algorithm>
#include <cmath>

namespace quenlor {

void RoundTripMoments::observe(double x) noexcept {
  // One pass over the central moments; M4 reads the old M2 and M3, M3 the old M2.
  const double c = static_cast<double>(count);
  const double n = c + 1.0;
  const double delta = x - mean;
  const double dn = delta / n;
  const double dn2 = dn * dn;
  // Zero for the first value; 2 then 4 gives 2 * 1 * 1 = 2, the squared deviations from mean 3.
  const double term = delta * dn * c;
  count += 1;
  mean += dn;
  m4 += term * dn2 * (n * n - 3.0 * n + 3.0) + 6.0 * dn2 * m2 - 4.0 * dn * m3;
  m3 += term * dn * (n - 2.0) - 3.0 * dn * m2;
  m2 += term;
}

std::optional<double> RoundTripMoments::two_groups() const noexcept {
  if (count < 30 || m2 <= 0.0) return std::nullopt;
  const double n = static_cast<double>(count);
  // The sums are undivided, so one n remains: equal groups at -1 and 1 give n * n / (n * n) = 1.
  const double kurtosis = m4 * n / (m2 * m2);
  if (kurtosis <= 0.0) return std::nullopt;
  const double skewness = std::sqrt(n) * m3 / std::pow(m2, 1.5);
  return (skewness * skewness + 1.0) / kurtosis;
}

float RoundTripMoments::wireless_confidence() const noexcept {
  constexpr double kOneGroup = 5.0 / 9.0;
  const auto b = two_groups();
  // Negated so that a NaN coefficient also yields 0.
  if (!b || !(*b > kOneGroup)) return 0.0f;
  // 4/9 is the span from 5/9 to 1, so 7/9 gives 0.5.
  return static_cast<float>(std::clamp((*b - kOneGroup) / (4.0 / 9.0), 0.0, 1.0));
}

}  // namespace quenlor
