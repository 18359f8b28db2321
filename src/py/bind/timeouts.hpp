// The timeout arguments of every timed call, turned into deadlines once, before
// the call lets go of the interpreter: one rule for all of them.
//   latencies (RWLock.read_for, Semaphore.acquire_for; the queues' send_for and
//     recv_for): 0 allowed; negative or NaN refused with kLatencyMessage;
//   positive timeouts (Condvar.wait_for and the waits after it): 0, negative and
//     NaN refused with kPositiveTimeoutMessage.
// A timeout too large for the monotonic clock (a deadline past its some 292
// years of nanoseconds, infinity among them) never panics and is never wrapped
// or shortened: where the call takes None it is no limit, as None is; where it
// does not, it is refused with kTimeoutTooLongMessage and a note saying what to
// pass instead. So inf and 1e30 answer alike on every call.
// NaN is no number of seconds at all: a refusal whose words would call it
// negative (the latency's, the notifier's) says so in a note (kNotANumberNote);
// "must be positive" is true of it as it stands.
#pragma once

#include <chrono>
#include <optional>

#include "py/bind/errors.hpp"
#include "vrel/waits/deadline.hpp"

namespace quenlor::py {

inline constexpr const char kLatencyMessage[] = "a latency is a number of seconds that is not negative";
inline constexpr const char kPositiveTimeoutMessage[] = "the timeout must be positive";
inline constexpr const char kTimeoutTooLongMessage[] = "the timeout reaches past the range of the monotonic clock";
inline constexpr const char kNotANumberNote[] =
    "NaN is not a number of seconds: it is refused as that, not as a negative value";

// `message` as a ValueError for a refused number of seconds, with kNotANumberNote
// when the number is NaN.
[[gnu::cold]] std::unexpected<PendingError> refused_seconds(const char* message, double seconds);

// Calls that take no None.
PyResult<MonotonicTime> latency_deadline(double seconds);
PyResult<MonotonicTime> positive_timeout_deadline(double seconds);
// Calls that take None: nothing is no limit.
PyResult<std::optional<MonotonicTime>> positive_timeout_deadline(std::optional<double> seconds);

// Whether a timeout given in seconds (not negative, not NaN) lies past what the
// clock can count from now: such a timeout is no limit where None is offered.
bool past_the_clock(double seconds) noexcept;

// The queues' timed calls, which take None, as a length of wait their cores turn
// into a deadline: None (or a wait past the clock) is no limit; otherwise a
// latency (kLatencyMessage as above) in whole nanoseconds.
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
