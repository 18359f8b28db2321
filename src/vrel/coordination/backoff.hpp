// The one backoff of every wait that looks again instead of parking (the
// lock's and the semaphore's spinning acquires, the barrier): each refused
// look counts; the first 31 pause, the next 224 yield the processor, and every
// later one sleeps 50 microseconds. The count never resets within one wait, so
// a long wait costs one wake-up per 50 microseconds and no more. A wait with a
// deadline, once the deadline is near, parks in place of the yield or sleep
// (NearDeadline), so that it ends near its deadline on a busy machine too.
//
// A wait that a caller may stop asks `stop_requested()` before each back-off:
// the caller's Interrupt is consulted every few milliseconds, and the clock
// is first read at the first refusal, so an acquire that is never refused
// pays nothing for it.
#pragma once

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "vrel/base/cpu_pause.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/waits/near_deadline.hpp"

namespace quenlor {

class RefusalBackoff {
 public:
  static constexpr std::uint32_t kPauseBelow = 32;
  static constexpr std::uint32_t kYieldBelow = 256;
  static constexpr long kSleepNanos = 50'000;
  static constexpr std::uint32_t kLooksPerClockRead = 16;

  RefusalBackoff() noexcept : RefusalBackoff(detail::kNoInterrupt) {}
  explicit RefusalBackoff(const Interrupt& stop) noexcept
      : pacer_(stop, kLooksPerClockRead, InterruptPacer::Start::Later) {}
  RefusalBackoff(const Interrupt& stop, std::optional<MonotonicTime> deadline) noexcept
      : pacer_(stop, kLooksPerClockRead, InterruptPacer::Start::Later), near_(deadline) {}

  // Whether the caller's interrupt asks the wait to stop now.
  bool stop_requested() {
    pacer_.start();
    return pacer_.stop_now();
  }

  // `watched`: the word whose change may end the wait, for the park near a deadline.
  void refused(WatchedWord watched = {}) noexcept {
    if (looks_ < kYieldBelow) ++looks_;  // saturates: every look from here on sleeps
    if (looks_ < kPauseBelow) {
      cpu_pause();
      return;
    }
    if (near_.park_if_near(watched)) return;
    if (looks_ < kYieldBelow) {
      sched_yield();
      return;
    }
    timespec left{0, kSleepNanos};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  }
  bool ever_refused() const noexcept { return looks_ != 0; }
  std::uint32_t looks() const noexcept { return looks_; }

 private:
  std::uint32_t looks_ = 0;
  InterruptPacer pacer_;  // started at the first refusal's look: an acquire never refused reads no clock
  NearDeadline near_{std::nullopt};
};

}  // namespace quenlor
