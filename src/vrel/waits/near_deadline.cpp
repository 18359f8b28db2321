/*
 * Decides at each look of a timed wait whether to yield or to sleep on a futex, measuring the gaps
 * between looks until the deadline counts as near.
 */
#include "vrel/waits/near_deadline.hpp"

#include <sched.h>

#include <algorithm>

#include "vrel/waits/futex.hpp"

namespace quenlor {

bool NearDeadline::park_if_near(WatchedWord watched) noexcept {
  if (!deadline_) return false;
  const MonotonicTime now = std::chrono::steady_clock::now();
  const auto left = *deadline_ - now;
  if (!near_) {
    // The first look has no earlier one to measure from.
    if (last_look_ != MonotonicTime{}) longest_gap_ = std::max<std::chrono::nanoseconds>(longest_gap_, now - last_look_);
    last_look_ = now;
    // With a longest gap of 20 ms, near begins at 40 ms left; with 5 ms, kMargin's 25 ms holds.
    near_ = left <= std::max<std::chrono::nanoseconds>(kMargin, 2 * longest_gap_);
    if (!near_) return false;
  }
  // Once near, always near: the time left only shrinks.
  if (left <= std::chrono::nanoseconds::zero()) return true;
  const std::uint32_t unchanging = 0;  // no word: nothing can end the park early but a signal
  const std::uint32_t* word = watched.word != nullptr ? watched.word : &unchanging;
  futex_wait_shared(word, watched.word != nullptr ? watched.seen : 0, std::min<std::chrono::nanoseconds>(left, slice_));
  // Slices run 50, 100, 200, 400, 800, then 1000 microseconds.
  slice_ = std::min<std::chrono::nanoseconds>(2 * slice_, kLongestSlice);
  return true;
}

void NearDeadline::yield_or_park(WatchedWord watched) noexcept {
  if (!park_if_near(watched)) ::sched_yield();
}

}  // namespace quenlor
