/*
 * Turns seconds into nanoseconds and a timeout into a point on the steady clock, answering nothing
 * where the count would overflow.
 */
#include "vrel/waits/deadline.hpp"

#include <cmath>
#include <cstdint>

namespace quenlor {

std::optional<std::chrono::nanoseconds> duration_from_seconds(double seconds) noexcept {
  // The negated comparison also refuses NaN, for which seconds >= 0.0 is false.
  if (!(seconds >= 0.0) || std::isinf(seconds)) return std::nullopt;
  const double ns = std::round(seconds * 1e9);
  if (ns >= 0x1p63) return std::nullopt;  // 2^63 ns itself does not fit either
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::optional<MonotonicTime> deadline_after(std::chrono::nanoseconds timeout) noexcept {
  const MonotonicTime now = std::chrono::steady_clock::now();
  // Compared by subtraction, as now + timeout could itself overflow.
  if (timeout > MonotonicTime::max() - now) return std::nullopt;
  return now + timeout;
}

}  // namespace quenlor
