/*
 * Keeps a ring in the requested locale by scanning at an interval on a thread of its own. start()
 * reads the ring's present locale, builds the sidecar around it and hands scan() to the thread as
 * its pass. request() only stores a word; the next scan compares it with the ring's tag and
 * migrates when they differ.
 */
#include "vrel/channels/locale_sidecar.hpp"

#include "vrel/base/named_thread.hpp"

namespace quenlor {

std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> LocaleSidecar::start(SharedLocaleRing ring,
                                                                             std::chrono::microseconds interval,
                                                                             ReservedThread thread) {
  const std::optional<Locale> now = ring->locale();
  if (!now) return std::unexpected(IoFailure::foreign("the ring's locale tag names no locale"));
  // The pass below keeps a raw pointer to this object, so it must live on the heap at a fixed
  // address until its destructor has stopped the thread.
  std::unique_ptr<LocaleSidecar> sidecar(new LocaleSidecar(std::move(ring), *now));
  // The first move comes no sooner than 250 ms from now.
  thread.run_passes(interval, [s = sidecar.get(), last_move = std::chrono::steady_clock::now()](
                                  const Interrupt& stop) mutable { return s->scan(last_move, stop); });
  sidecar->thread_.emplace(std::move(thread));
  return sidecar;
}

std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> LocaleSidecar::start(SharedLocaleRing ring,
                                                                             std::chrono::microseconds interval) {
  auto thread = ReservedThread::start("");
  if (!thread) return std::unexpected(thread.error());
  return start(std::move(ring), interval, std::move(*thread));
}

bool LocaleSidecar::scan(std::chrono::steady_clock::time_point& last_move, const Interrupt& stop) {
  using Clock = std::chrono::steady_clock;
  AdaptiveRing& shm = ring_->backing(Locale::Shmfs);
  shm.resync_if_moved();
  const Locale wanted = requested();
  const std::optional<Locale> live = ring_->locale();
  if (!live) return false;
  if (wanted != *live && Clock::now() - last_move >= kMinGap) {
    if (ring_->migrate_to(wanted, stop)) {
      // Read after the move, so the gap runs from its end; a failed move leaves the old time.
      last_move = Clock::now();
      moves_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

}  // namespace quenlor
