#include "vrel/adaptive/shape_sidecar.hpp"

#include <cstdio>

namespace quenlor {

std::unique_ptr<ShapeSidecar> ShapeSidecar::start(SharedAdaptiveRing ring, std::chrono::microseconds interval,
                                                  ReservedThread thread) {
  std::unique_ptr<ShapeSidecar> sidecar(new ShapeSidecar(std::move(ring), interval));
  thread.run([self = sidecar.get()] {
    try {
      self->run();
    } catch (...) {
      self->panicked_ = true;
    }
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
  if (!thread_) return;
  {
    std::lock_guard lock(sleep_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.reset();  // joins
  if (panicked_) std::fputs(kPanicLine, stderr);
}

void ShapeSidecar::run() {
  auto last_morph = std::chrono::steady_clock::now();
  std::unique_lock lock(sleep_lock_);
  while (!stopping_) {
    lock.unlock();
    if (pass(last_morph)) {
      last_morph_at_.store(last_morph.time_since_epoch().count(), std::memory_order_relaxed);
      morphs_.fetch_add(1, std::memory_order_relaxed);
    }
    lock.lock();
    // The stop flag ends the sleep at once, so a drop waits for one pass at most.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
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
