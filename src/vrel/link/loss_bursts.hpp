// Whether losses come alone or in runs: three counters fed one verdict per
// item, and a two-state loss model fitted to them when read.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor {

struct LossBurstFit {
  double steady_loss;      // share lost once the runs are accounted for
  double mean_run_length;  // items, 1 to 64
  double enter;            // rate of entering a run of losses
  double leave;            // rate of leaving it
};

struct LossBursts {
  std::uint64_t items = 0;
  std::uint64_t losses = 0;
  std::uint64_t loss_pairs = 0;  // lost items whose item before was lost too
  bool previous_known = false;
  bool previous_lost = false;

  void observe(bool lost) noexcept {
    items += 1;
    if (lost) {
      losses += 1;
      if (previous_known && previous_lost) loss_pairs += 1;
    }
    previous_known = true;
    previous_lost = lost;
  }

  // None before 100 items and 8 losses, and when every item or none was lost.
  std::optional<LossBurstFit> fit() const noexcept;
};

}  // namespace quenlor
