#include "vrel/base/wait_backoff.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace quenlor {

void WaitBackoff::refused_long() noexcept {
  if (looks_ < kYieldBelow) ++looks_;
  if (!napping_) {
    const auto now = std::chrono::steady_clock::now();
    if (yields_end_ == std::chrono::steady_clock::time_point{}) yields_end_ = now + kYieldSpan;
    if (looks_ < kYieldBelow && now < yields_end_) {
      ::sched_yield();
      return;
    }
    napping_ = true;
    nap_ = kFirstNap;
  }
  // A signal ends the nap: the caller's next stop_requested() consults its Interrupt
  // at once, rather than sleeping out the rest.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nap_);
  timespec nap{static_cast<time_t>(seconds.count()), static_cast<long>((nap_ - seconds).count())};
  if (::clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr) == EINTR) signalled_ = true;
  nap_ = std::min<std::chrono::nanoseconds>(nap_ + kNapGrowth, kLongestNap);
}

}  // namespace quenlor
