#include "vrel/adaptive/capacity_sidecar.hpp"

#include <algorithm>
#include <stdexcept>

#include "vrel/base/named_thread.hpp"

namespace quenlor {

std::unique_ptr<CapacitySidecar> CapacitySidecar::start(SharedCapacityRing ring, CapacityScanPolicy policy,
                                                        ReservedThread thread) {
  std::unique_ptr<CapacitySidecar> sidecar(new CapacitySidecar(std::move(ring), policy));
  thread.run([s = sidecar.get()] { s->run(); });
  sidecar->thread_.emplace(std::move(thread));
  return sidecar;
}

std::expected<std::unique_ptr<CapacitySidecar>, IoFailure> CapacitySidecar::start(SharedCapacityRing ring,
                                                                                 CapacityScanPolicy policy) {
  auto thread = ReservedThread::start("");
  if (!thread) return std::unexpected(thread.error());
  return start(std::move(ring), policy, std::move(*thread));
}

CapacitySidecar::~CapacitySidecar() {
  {
    std::lock_guard lock(sleep_lock_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_) thread_->join();
}

void CapacitySidecar::run() {
  using Clock = std::chrono::steady_clock;
  const CapacityScanPolicy& p = policy_;
  auto last_act = Clock::now();
  std::optional<std::uint64_t> predicted;
  bool flagged = false;
  auto stop_check = [this] { return stopping(); };
  try {
    while (!stopping()) {
      SharedAdaptiveRing backing = ring_->current_backing();
      const std::uint64_t c = ring_->capacity();
      const std::uint64_t k = backing->total_capacity();
      const double fill = k == 0 ? 0.0 : std::min(1.0, static_cast<double>(backing->approx_len()) / static_cast<double>(k));
      backing.reset();
      if (Clock::now() - last_act >= p.cool_down) {
        std::optional<std::uint64_t> target;
        if (fill >= p.grow_at && c < p.max_capacity) {
          target = std::min(2 * c, p.max_capacity);
        } else if (fill <= p.shrink_at && c > p.min_capacity) {
          target = std::max(c / 2, p.min_capacity);
        }
        if (target && ring_->morph_to(*target)) {
          last_act = Clock::now();
          morphs_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      std::optional<std::uint64_t> next;
      if (fill >= 0.75 * p.grow_at && c < p.max_capacity) {
        next = std::min(2 * c, p.max_capacity);
      } else if (fill <= 1.5 * p.shrink_at && c > p.min_capacity) {
        next = std::max(c / 2, p.min_capacity);
      }
      if (!next || *next == ring_->capacity()) {
        flagged = false;
      } else if (flagged && predicted == next) {
        if (ring_->warm_capacity() != next && ring_->prewarm(*next)) prewarms_.fetch_add(1, std::memory_order_relaxed);
      } else {
        predicted = next;
        flagged = true;
      }
      std::unique_lock lock(sleep_lock_);
      wake_.wait_for(lock, p.scan_interval, stop_check);
    }
  } catch (const std::exception&) {
    // A corrupted handle ends the scans; the calls that meet it report it.
  }
}

}  // namespace quenlor
