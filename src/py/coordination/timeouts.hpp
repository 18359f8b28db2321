// The timeout arguments of the coordination classes, turned into deadlines
// once, before the call lets go of the interpreter. Two families:
//   latencies (RWLock.read_for, Semaphore.acquire_for): 0 allowed; negative,
//     NaN or infinite refused with kLatencyMessage;
//   positive timeouts (Condvar.wait_for and the waits after it): None means no
//     limit; 0, negative and NaN refused with kPositiveTimeoutMessage.
// In both, a finite timeout whose deadline the monotonic clock cannot hold
// (some 292 years of nanoseconds; an infinite positive timeout too) is
// refused with kTimeoutTooLongMessage rather than wrapped or shortened.
// The queues' timed calls (Channel, AdaptiveQueue) take an optional latency
// as a length of wait instead (`latency_wait`), which their cores turn into a
// deadline themselves.
#pragma once

#include <chrono>
#include <optional>

#include "py/bind/errors.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor::py {

inline constexpr const char kLatencyMessage[] = "a latency is a number of seconds that is not negative";
inline constexpr const char kPositiveTimeoutMessage[] = "the timeout must be positive";
inline constexpr const char kTimeoutTooLongMessage[] = "the timeout reaches past the range of the monotonic clock";

PyResult<MonotonicTime> latency_deadline(double seconds);
PyResult<std::optional<MonotonicTime>> positive_timeout_deadline(std::optional<double> seconds);

// None: no limit. Otherwise a latency (kLatencyMessage as above) in whole
// nanoseconds, saturating: a wait of centuries is as good as none.
using LatencyWait = std::optional<std::chrono::nanoseconds>;
PyResult<LatencyWait> latency_wait_of(std::optional<double> seconds);
// A wait of 0, the polling call's, is answered inline.
inline PyResult<LatencyWait> latency_wait(std::optional<double> seconds) {
  if (seconds && *seconds == 0.0) return LatencyWait{std::chrono::nanoseconds(0)};  // -0.0 too
  return latency_wait_of(seconds);
}
// A wait of 0 is a single try: the call answers after it, still attached.
inline bool no_time_left(const LatencyWait& wait) noexcept { return wait && wait->count() == 0; }

}  // namespace quenlor::py
