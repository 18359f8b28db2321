// The end of a timed wait that yields between its looks. A yield gives the
// processor away for as long as the scheduler likes: on a busy machine one can
// last a scheduler period or far more (each yield in a row also moves the
// yielder further back in the queue), so a short wait still yielding when its
// deadline comes overruns it many times over. A thread asleep on a timer is run
// again promptly when the timer fires. So such a wait yields while its deadline
// is far, and once it is near parks instead: on the futex of the word it
// watches, in slices that never pass the deadline. It then ends near its
// deadline however busy the machine, and sees the word change within a slice
// (at once, when whoever changes it wakes the futex).
//
// "Near" is the larger of a fixed margin, a scheduler period on a loaded
// machine, and twice the longest gap this wait has seen between two of its
// looks: where yields last longer still, the wait parks sooner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vrel/waits/deadline.hpp"

namespace quenlor {

// The 32-bit word whose change may end a wait, and its value at the look that
// found the way shut (read before the look, so that a change after it ends the
// park at once). No word: a park is a plain timed sleep.
struct WatchedWord {
  const std::uint32_t* word = nullptr;
  std::uint32_t seen = 0;
};

class NearDeadline {
 public:
  static constexpr std::chrono::milliseconds kMargin{25};
  // The first park is short, for a change that comes soon after the look; each
  // later one doubles, up to a millisecond (well within the interrupt's pace).
  static constexpr std::chrono::microseconds kFirstSlice{50};
  static constexpr std::chrono::microseconds kLongestSlice{1000};

  explicit NearDeadline(std::optional<MonotonicTime> deadline) noexcept : deadline_(deadline) {}

  // Called at a look that found the way shut, where the wait would yield. Once
  // the deadline is near, parks for a slice and answers true (the caller looks
  // again, and finds the deadline passed when it has); answers false at once,
  // having done nothing, while the deadline is far or there is none.
  bool park_if_near(WatchedWord watched = {}) noexcept;

  // The yield of a wait that has no backoff of its own, or the park in its place.
  void yield_or_park(WatchedWord watched = {}) noexcept;

 private:
  std::optional<MonotonicTime> deadline_;
  MonotonicTime last_look_{};
  std::chrono::nanoseconds longest_gap_{0};
  std::chrono::nanoseconds slice_{kFirstSlice};
  bool near_ = false;
};

}  // namespace quenlor
