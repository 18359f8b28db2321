#include "vrel/adaptive/shape_sidecar.hpp"

#include <cstdio>

namespace quenlor {

std::unique_ptr<ShapeSidecar> ShapeSidecar::start(SharedAdaptiveRing ring, std::chrono::microseconds interval,
                                                  ReservedThread thread) {
  std::unique_ptr<ShapeSidecar> sidecar(new ShapeSidecar(std::move(ring)));
  thread.run_passes(interval, [self = sidecar.get(), last_morph = std::chrono::steady_clock::now()](
                                  const Interrupt&) mutable {
    if (self->pass(last_morph)) {
      self->last_morph_at_.store(last_morph.time_since_epoch().count(), std::memory_order_relaxed);
      self->morphs_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  });
  sidecar->thread_.emplace(std::move(thread));
  return sidecar;
}

std::expected<std::unique_ptr<ShapeSidecar>, IoFailure> ShapeSidecar::start(SharedAdaptiveRing ring,
                                                                            std::chrono::microseconds interval) {
  auto thread = ReservedThread::start("");
  if (!thread) return std::unexpected(thread.error());
  return start(std::move(ring), interval, std::move(*thread));
}

void ShapeSidecar::stop() {
  // The stop ends the sleep at once, so it waits for one pass at most.
  if (thread_ && thread_->stop()) std::fputs(kPanicLine, stderr);
}

bool ShapeSidecar::pass(std::chrono::steady_clock::time_point& last_morph) {
  if (pass_hook_for_tests) pass_hook_for_tests();
  AdaptiveRing& ring = *ring_;
  const RingShape before = ring.shape();  // stops on a corrupted tag
  // Bringing an idle handle up to the table runs the shape rule here, on this
  // thread: a move it makes is this thread's doing and counts as one.
  ring.resync_if_moved();
  const std::uint64_t producers = ring.peers().producer_count().load(std::memory_order_acquire);
  const std::uint64_t consumers = ring.peers().consumer_count().load(std::memory_order_acquire);
  const RingShape current = ring.shape();
  const auto now = std::chrono::steady_clock::now();
  bool moved = current != before;
  if (!moved && producers > 0 && consumers > 0 && now - last_morph >= kMorphSpacing) {
    const RingShape wanted = consumers > 1   ? RingShape::Mpmc
                             : producers > 1 ? RingShape::Mpsc
                                             : RingShape::Spsc;
    moved = wanted != current && ring.set_shape(wanted).has_value();
  }
  if (moved) last_morph = now;
  return moved;
}

}  // namespace quenlor
