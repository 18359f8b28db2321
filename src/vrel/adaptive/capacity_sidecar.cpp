/*
 * Each pass samples the current backing's fill once and uses it twice: to resize when a threshold
 * is crossed and the cool-down is over, then to predict the next resize, which two passes in a row
 * must agree on before a backing is prewarmed. The ScanState moved into the pass lambda carries
 * the last resize time and the prediction between passes.
 */
#include "vrel/adaptive/capacity_sidecar.hpp"

#include <algorithm>

#include "vrel/base/named_thread.hpp"

namespace quenlor {

std::unique_ptr<CapacitySidecar> CapacitySidecar::start(SharedCapacityRing ring, CapacityScanPolicy policy,
                                                        ReservedThread thread) {
  std::unique_ptr<CapacitySidecar> sidecar(new CapacitySidecar(std::move(ring), policy));
  // A corrupted handle throws, which ends the scans; the calls that meet it report it.
  thread.run_passes(policy.scan_interval,
                    [s = sidecar.get(), state = ScanState{std::chrono::steady_clock::now()}](const Interrupt&) mutable {
                      // The raw pointer holds because the destructor stops and joins the thread
                      // before any member goes.
                      s->scan(state);
                      return true;
                    });
  // Passes may start before this move, so scan must not use thread_.
  sidecar->thread_.emplace(std::move(thread));
  return sidecar;
}

std::expected<std::unique_ptr<CapacitySidecar>, IoFailure> CapacitySidecar::start(SharedCapacityRing ring,
                                                                                 CapacityScanPolicy policy) {
  auto thread = ReservedThread::start("");
  if (!thread) return std::unexpected(thread.error());
  return start(std::move(ring), policy, std::move(*thread));
}

void CapacitySidecar::scan(ScanState& state) {
  using Clock = std::chrono::steady_clock;
  const CapacityScanPolicy& p = policy_;
  SharedAdaptiveRing backing = ring_->current_backing();
  const std::uint64_t c = ring_->capacity();
  const std::uint64_t k = backing->total_capacity();
  const double fill = k == 0 ? 0.0 : std::min(1.0, static_cast<double>(backing->approx_len()) / static_cast<double>(k));
  // Let go before the morph, so this scan does not keep a replaced backing mapped.
  backing.reset();
  if (Clock::now() - state.last_act >= p.cool_down) {
    std::optional<std::uint64_t> target;
    if (fill >= p.grow_at && c < p.max_capacity) {
      target = std::min(2 * c, p.max_capacity);
    } else if (fill <= p.shrink_at && c > p.min_capacity) {
      target = std::max(c / 2, p.min_capacity);
    }
    // A failed morph leaves last_act alone, so the next scan may try again without a cool-down.
    if (target && ring_->morph_to(*target)) {
      state.last_act = Clock::now();
      morphs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::optional<std::uint64_t> next;
  if (fill >= 0.75 * p.grow_at && c < p.max_capacity) {
    next = std::min(2 * c, p.max_capacity);
  } else if (fill <= 1.5 * p.shrink_at && c > p.min_capacity) {
    next = std::max(c / 2, p.min_capacity);
  }
  // c and fill predate the morph above: at 90% full, 1024 grows to 2048, next is also 2048, and
  // the prediction is dropped as already met.
  if (!next || *next == ring_->capacity()) {
    state.flagged = false;
  } else if (state.flagged && state.predicted == next) {
    // The flag stays set, so a failed prewarm is tried again while the prediction holds.
    if (ring_->warm_capacity() != next && ring_->prewarm(*next)) prewarms_.fetch_add(1, std::memory_order_relaxed);
  } else {
    state.predicted = next;
    state.flagged = true;
  }
}

}  // namespace quenlor
