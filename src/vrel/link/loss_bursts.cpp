/*
 * Fits a two-state loss model from the share of items lost and the share of adjacent pairs lost
 * together, leaving the counters untouched.
 */
#include "vrel/link/loss_bursts.hpp"

#include <algorithm>

namespace quenlor {

std::optional<LossBurstFit> LossBursts::fit() const noexcept {
  if (items < 100 || losses < 8) return std::nullopt;
  const double p = static_cast<double>(losses) / static_cast<double>(items);
  if (p <= 0.0 || p >= 1.0 || p * (1.0 - p) <= 0.0) return std::nullopt;
  // The lag-one autocorrelation of the loss sequence, kept off 1 so a run ends.
  const double pairs_share = static_cast<double>(loss_pairs) / static_cast<double>(items - 1);
  const double rho = std::clamp((pairs_share - p * p) / (p * (1.0 - p)), 0.0, 0.999);
  // A p of 0.1 with a pairs share of 0.055 gives rho 0.5, enter 0.05, leave 0.45 and runs of about
  // 2.2 items.
  const double enter = p * (1.0 - rho);
  const double leave = (1.0 - p) * (1.0 - rho);
  if (leave <= 0.0) return std::nullopt;
  return LossBurstFit{enter / (leave + enter), std::clamp(1.0 / leave, 1.0, 64.0), enter, leave};
}

}  // namespace quenlor
