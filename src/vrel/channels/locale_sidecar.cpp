#include "vrel/channels/locale_sidecar.hpp"

#include "vrel/base/named_thread.hpp"

namespace quenlor {

std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> LocaleSidecar::start(SharedLocaleRing ring,
                                                                             std::chrono::microseconds interval,
                                                                             ReservedThread thread) {
  const std::optional<Locale> now = ring->locale();
  if (!now) return std::unexpected(IoFailure::foreign("the ring's locale tag names no locale"));
  std::unique_ptr<LocaleSidecar> sidecar(new LocaleSidecar(std::move(ring), interval, *now));
  thread.run([s = sidecar.get()] { s->run(); });
  sidecar->thread_.emplace(std::move(thread));
  return sidecar;
}

std::expected<std::unique_ptr<LocaleSidecar>, IoFailure> LocaleSidecar::start(SharedLocaleRing ring,
                                                                             std::chrono::microseconds interval) {
  auto thread = ReservedThread::start("");
  if (!thread) return std::unexpected(thread.error());
  return start(std::move(ring), interval, std::move(*thread));
}

LocaleSidecar::~LocaleSidecar() {
  {
    std::lock_guard lock(sleep_lock_);
    stop_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  if (thread_) thread_->join();
}

void LocaleSidecar::run() {
  using Clock = std::chrono::steady_clock;
  auto last_move = Clock::now();  // the first move comes no sooner than 250 ms from now
  auto stop_check = [this] { return stopping(); };
  const Interrupt stop(stop_check);
  while (!stopping()) {
    AdaptiveRing& shm = ring_->backing(Locale::Shmfs);
    shm.resync_if_moved();
    const Locale wanted = requested();
    const std::optional<Locale> live = ring_->locale();
    if (!live) return;  // a damaged tag ends the thread; the calls that meet it report it
    if (wanted != *live && Clock::now() - last_move >= kMinGap) {
      if (ring_->migrate_to(wanted, stop)) {
        last_move = Clock::now();
        moves_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    std::unique_lock lock(sleep_lock_);
    wake_.wait_for(lock, interval_, stop_check);
  }
}

}  // namespace quenlor
