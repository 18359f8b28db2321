// Deadlines on the monotonic clock, taken once at the start of every timed
// wait. The clock counts 64-bit nanoseconds (some 292 years): a timeout that
// would take a deadline past that range has no deadline to form, and each
// caller decides whether that means "refuse" or "no limit".
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlor {

using MonotonicTime = std::chrono::steady_clock::time_point;  // CLOCK_MONOTONIC

// A finite, non-negative number of seconds as whole nanoseconds (rounded to
// the nearest); nothing when it does not fit the clock's count.
std::optional<std::chrono::nanoseconds> duration_from_seconds(double seconds) noexcept;

// Now plus `timeout` (not negative), or nothing when that lies past the range.
std::optional<MonotonicTime> deadline_after(std::chrono::nanoseconds timeout) noexcept;

// Whether a wait's deadline (none: no limit) has passed. A timed wait asks it at
// every look that found the way shut, in its spinning and yielding rounds too:
// on a busy machine one yield may last milliseconds, and a phase that leaves the
// deadline unread until it ends overruns a short timeout many times over.
inline bool deadline_passed(const std::optional<MonotonicTime>& deadline) noexcept {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The coarse monotonic clock in nanoseconds: read from the vDSO, a few nanoseconds, a
// few milliseconds behind. For stamps that only need to tell "just now" from "a while".
inline std::int64_t coarse_monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace quenlor
