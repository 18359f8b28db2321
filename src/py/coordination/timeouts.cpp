/*
 * Turns seconds given as doubles into monotonic deadlines, or into a saturating length of wait for
 * the queues, refusing bad input before any conversion.
 */
#include "py/coordination/timeouts.hpp"

#include <cmath>

namespace quenlor::py {

namespace {

PyResult<MonotonicTime> deadline_in(double seconds) {
  // Two steps can overflow: the duration itself, then its sum with the present time.
  auto timeout = duration_from_seconds(seconds);
  if (!timeout) return value_error(kTimeoutTooLongMessage);
  auto deadline = deadline_after(*timeout);
  if (!deadline) return value_error(kTimeoutTooLongMessage);
  return *deadline;
}

}  // namespace

PyResult<MonotonicTime> latency_deadline(double seconds) {
  // The negated comparison also refuses NaN, for which every ordered comparison is false.
  if (!(seconds >= 0.0) || std::isinf(seconds)) return value_error(kLatencyMessage);  // -0.0 counts as 0
  return deadline_in(seconds);
}

PyResult<LatencyWait> latency_wait_of(std::optional<double> seconds) {
  if (!seconds) return LatencyWait{};
  const double t = *seconds;
  if (!(t >= 0.0) || std::isinf(t)) return value_error(kLatencyMessage);
  const double ns = std::round(t * 1e9);
  // Checked before the cast, which is undefined from 2^63 up: 1e10 seconds make 1e19 nanoseconds
  // and saturate.
  if (ns >= 0x1p63) return LatencyWait{std::chrono::nanoseconds::max()};
  return LatencyWait{std::chrono::nanoseconds(static_cast<std::int64_t>(ns))};
}

PyResult<std::optional<MonotonicTime>> positive_timeout_deadline(std::optional<double> seconds) {
  if (!seconds) return std::optional<MonotonicTime>{};
  if (!(*seconds > 0.0)) return value_error(kPositiveTimeoutMessage);
  auto deadline = deadline_in(*seconds);
  if (!deadline) return std::unexpected(deadline.error());
  return std::optional<MonotonicTime>{*deadline};
}

}  // namespace quenlor::py
