/*
 * Pairs a counting semaphore's shared cells with a waker table, so that a timed acquire can park
 * instead of spinning. Both factories open the cells first and the table second, and a failure at
 * either step is returned as that part's error. The untimed acquire runs the semaphore's own
 * backoff loop, while the timed one hands its attempts, the wake sequence and the waiter count to
 * waker_wait.
 */
#include "vrel/coordination/blocking_semaphore.hpp"

namespace quenlor {

std::string BlockingSemaphoreError::debug() const {
  switch (code) {
    case Code::Semaphore: return "Semaphore(" + semaphore.debug() + ")";
    case Code::Waker: return "Waker(" + waker.debug() + ")";
    case Code::Timeout: return "Timeout";
    case Code::Interrupted: return "Interrupted";
  }
  return "Timeout";
}

std::string semaphore_waker_path(std::string_view path) { return std::string(path) + ".waker.bin"; }

std::expected<BlockingSemaphore, BlockingSemaphoreError> BlockingSemaphore::create_or_attach(
    std::string_view path, std::uint32_t initial, std::uint32_t max_permits) {
  auto cells = semaphore_cell_paths(path);
  if (!cells) return std::unexpected(BlockingSemaphoreError::of_semaphore(cells.error()));
  auto inner = SharedSemaphore::create_or_attach(*cells, initial, max_permits);
  if (!inner) return std::unexpected(BlockingSemaphoreError::of_semaphore(inner.error()));
  auto wakers = create_or_attach_waker(semaphore_waker_path(path));
  // The cells are already made or attached by now, so a failure here returns after the first step
  // has taken effect.
  if (!wakers) return std::unexpected(BlockingSemaphoreError::of_waker(wakers.error()));
  return BlockingSemaphore(std::move(*inner), std::move(*wakers));
}

std::expected<BlockingSemaphore, BlockingSemaphoreError> BlockingSemaphore::attach(std::string_view path,
                                                                                   std::uint32_t max_permits) {
  auto cells = semaphore_cell_paths(path);
  if (!cells) return std::unexpected(BlockingSemaphoreError::of_semaphore(cells.error()));
  auto inner = SharedSemaphore::attach(*cells, max_permits);
  if (!inner) return std::unexpected(BlockingSemaphoreError::of_semaphore(inner.error()));
  auto wakers = open_waker(semaphore_waker_path(path));
  if (!wakers) return std::unexpected(BlockingSemaphoreError::of_waker(wakers.error()));
  return BlockingSemaphore(std::move(*inner), std::move(*wakers));
}

namespace {

// Each parking pass counts itself in the waiters cell, so releases step the
// wake sequence while it may be asleep.
struct AnnouncedWaiter {
  SharedSemaphore& semaphore;
  void announce() noexcept { semaphore.announce_waiter(); }
  // Must balance announce: a count left behind would keep releases stepping the sequence with
  // nobody asleep.
  void withdraw() noexcept { semaphore.withdraw_waiter(); }
};

}  // namespace

bool BlockingSemaphore::acquire(const Interrupt& stop) noexcept {
  // The semaphore is built without the waker table, so its loop needs this callback to reach
  // parked waiters.
  return inner_.acquire_backoff(stop, [this] { wake_all(); });
}

std::expected<void, BlockingSemaphoreError> BlockingSemaphore::acquire_until(MonotonicTime deadline,
                                                                            const Interrupt& stop) noexcept {
  // A waiter that reads sequence 7 parks under key 8, so a release stepping it to 8 wakes it. The
  // periodic recheck covers a holder whose process ended, which wakes nobody.
  auto waited = waker_wait(
      wakers_, LookedAttempt{[&] { return inner_.looks_free(); }, [&] { return try_acquire(); }},
      [&] { return inner_.wake_sequence(); }, deadline,
      WaitStyle::timed().interruptible_by(stop).rechecking_every(kHolderCheckPeriod), AnnouncedWaiter{inner_});
  if (!waited) return std::unexpected(BlockingSemaphoreError::of_waker(waited.error()));
  // An attempt inside the wait already took the permit.
  return {};
}

}  // namespace quenlor
