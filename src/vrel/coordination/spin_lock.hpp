// A lock for the threads of one process around sections of a few hundred
// nanoseconds that never wait inside (one container operation of a handle).
// Taking it free is one exchange and giving it back one release store, where
// a std::mutex costs two locked instructions and two library calls. A thread
// that finds it held backs off as every look-again wait does (backoff.hpp):
// pauses, then yields, then short sleeps, so a holder descheduled mid-section
// is waited for without burning a processor.
//
//   SpinLock lock;
//   { std::lock_guard hold(lock); ... }
#pragma once

#include <atomic>

#include "vrel/coordination/backoff.hpp"

namespace quenlor {

class SpinLock {
 public:
  void lock() noexcept {
    // Acquire: the section sees what the previous holder wrote.
    if (!held_.exchange(true, std::memory_order_acquire)) [[likely]] return;
    lock_contended();
  }
  bool try_lock() noexcept {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  // Release: the next holder sees what this one wrote.
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  [[gnu::noinline]] void lock_contended() noexcept {
    RefusalBackoff backoff;
    do {
      backoff.refused();
      // Looks before it swaps, so waiters do not take the line from the holder.
    } while (held_.load(std::memory_order_relaxed) || held_.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> held_{false};
};

}  // namespace quenlor
