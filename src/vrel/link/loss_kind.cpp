/*
 * Blames a loss on a queue or on the radio. Delays fill a ring whose minimum, set against the
 * smallest delay ever, drives the elevated flag; classify weighs that flag and the hole's width,
 * and folds its verdict into a running share.
 */
#include "vrel/link/loss_kind.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace quenlor {

double LossKindDelays::spread() const noexcept {
  if (recent_count < 2) return 0.0;
  const auto held = std::span(recent).first(recent_count);
  const auto [low, high] = std::minmax_element(held.begin(), held.end());
  return *high - *low;
}

void loss_kind_observe_delay(LossKindDelays& d, double delay) noexcept {
  d.base_min = std::min(d.base_min, delay);
  d.recent[d.recent_next] = delay;
  d.recent_next = (d.recent_next + 1) % LossKindDelays::kRecent;
  d.recent_count = std::min(d.recent_count + 1, LossKindDelays::kRecent);
  // The minimum rather than the mean: a lone spike cannot raise the flag, and one delay near the
  // base holds it down until 32 newer ones have replaced it.
  double recent_min = kUnboundedMicroseconds;
  for (std::size_t i = 0; i < d.recent_count; ++i) {
    if (d.recent[i] < recent_min) recent_min = d.recent[i];  // NaN never compares below
  }
  const double gap = recent_min - d.base_min;
  if (!d.elevated && gap > 1000.0) d.elevated = true;
  else if (d.elevated && gap < 500.0) d.elevated = false;
}

const char* loss_cause_name(LossCause cause) noexcept {
  return cause == LossCause::Congestion ? "congestion" : "wireless";
}

void LossKindSensor::observe_spacing(double spacing) noexcept {
  if (spacing > 0.0 && spacing < smallest_spacing) smallest_spacing = spacing;
}

LossCause LossKindSensor::classify(std::uint32_t gap, double spacing) noexcept {
  const bool spacing_known = smallest_spacing > 0.0 && std::isfinite(smallest_spacing);
  const double missing = static_cast<double>(std::max<std::uint32_t>(gap, 1));
  // With a smallest spacing of 100 and two items missing, an even flow would show 300, so 325 or
  // more is wide. Until a positive spacing has been seen, only the delay flag can say congestion.
  const bool wide = spacing_known && spacing >= (missing + 1.25) * smallest_spacing;
  const LossCause cause = wide || delays.elevated ? LossCause::Congestion : LossCause::Wireless;
  const double c = cause == LossCause::Congestion ? 1.0 : 0.0;
  // Starting from 0, a first congestion verdict gives 0.125 and a second about 0.234.
  congestion_share += (c - congestion_share) * 0.125;
  classifications += 1;
  return cause;
}

float LossKindSensor::share() const noexcept {
  return classifications == 0 ? 0.0f : static_cast<float>(congestion_share);
}

}  // namespace quenlor
