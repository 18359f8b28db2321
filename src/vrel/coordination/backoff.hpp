// The backoff of the waits that look again instead of parking (the lock's and
// the semaphore's spinning acquires, the barrier, the lazy value): the shared
// WaitBackoff (pauses, a little yielding, then growing naps that a signal cuts
// short), which consults the caller's Interrupt. A wait with a deadline, once
// the deadline is near, parks in place of the yield or nap (NearDeadline), so
// that it ends near its deadline on a busy machine too, and sees the watched
// word change at once.
#pragma once

#include <cstdint>
#include <optional>

#include "vrel/base/interrupt.hpp"
#include "vrel/base/wait_backoff.hpp"
#include "vrel/waits/near_deadline.hpp"

namespace quenlor {

class RefusalBackoff {
 public:
  RefusalBackoff() noexcept : RefusalBackoff(detail::kNoInterrupt) {}
  explicit RefusalBackoff(const Interrupt& stop) noexcept : looks_(stop) {}
  RefusalBackoff(const Interrupt& stop, std::optional<MonotonicTime> deadline) noexcept
      : looks_(stop), near_(deadline) {}

  // Whether the caller's interrupt asks the wait to stop now.
  bool stop_requested() { return looks_.stop_requested(); }

  // `watched`: the word whose change may end the wait, for the park near a deadline.
  void refused(WatchedWord watched = {}) noexcept {
    if (looks_.past_pauses() && near_.park_if_near(watched)) return;
    looks_.refused();
  }
  // Starts the looks afresh, keeping the interrupt's pace (WaitBackoff::restart).
  void restart() noexcept { looks_.restart(); }
  bool ever_refused() const noexcept { return looks_.ever_refused(); }
  // Whether the wait has gone on past its yields.
  bool napping() const noexcept { return looks_.napping(); }

 private:
  WaitBackoff looks_;
  NearDeadline near_{std::nullopt};
};

}  // namespace quenlor
