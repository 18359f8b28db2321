#include "py/bind/timeouts.hpp"

#include <cmath>

namespace quenlor::py {

namespace {

// The deadline `timeout` from now, or nothing when the clock cannot hold it
// (infinity included).
std::optional<MonotonicTime> deadline_in(double seconds) noexcept {
  auto timeout = duration_from_seconds(seconds);
  if (!timeout) return std::nullopt;
  return deadline_after(*timeout);
}

[[gnu::cold]] std::unexpected<PendingError> too_long() {
  auto err = value_error(kTimeoutTooLongMessage);
  err.error().with_note(
      "this call takes no None: pass a timeout under some 292 years (2^63 nanoseconds), or wait in a loop");
  return err;
}

// Not negative (-0.0 counts as 0) and not NaN; infinity is a latency past the clock.
bool is_latency(double seconds) noexcept { return seconds >= 0.0; }

}  // namespace

std::unexpected<PendingError> refused_seconds(const char* message, double seconds) {
  auto err = value_error(message);
  if (std::isnan(seconds)) err.error().with_note(kNotANumberNote);
  return err;
}

bool past_the_clock(double seconds) noexcept { return !deadline_in(seconds); }

PyResult<MonotonicTime> latency_deadline(double seconds) {
  if (!is_latency(seconds)) return refused_seconds(kLatencyMessage, seconds);
  if (auto deadline = deadline_in(seconds)) return *deadline;
  return too_long();
}

PyResult<MonotonicTime> positive_timeout_deadline(double seconds) {
  if (!(seconds > 0.0)) return value_error(kPositiveTimeoutMessage);  // NaN is not positive either
  if (auto deadline = deadline_in(seconds)) return *deadline;
  return too_long();
}

PyResult<std::optional<MonotonicTime>> positive_timeout_deadline(std::optional<double> seconds) {
  if (!seconds) return std::optional<MonotonicTime>{};
  if (!(*seconds > 0.0)) return value_error(kPositiveTimeoutMessage);
  return deadline_in(*seconds);  // past the clock (infinity too): no limit, as None
}

PyResult<LatencyWait> latency_wait_of(std::optional<double> seconds) {
  if (!seconds) return LatencyWait{};
  if (!is_latency(*seconds)) return refused_seconds(kLatencyMessage, *seconds);
  auto wait = duration_from_seconds(*seconds);
  if (!wait || !deadline_after(*wait)) return LatencyWait{};  // past the clock (infinity too): no limit, as None
  return LatencyWait{*wait};
}

}  // namespace quenlor::py
