/*
 * Supplies the link's monotonic clock as one shared object, and places wall-clock receive stamps
 * on such a clock by their age.
 */
#include "vrel/link/link_clock.hpp"

#include <time.h>

#include <cerrno>

namespace quenlor {
namespace {

class SystemClock final : public LinkClock {
 public:
  std::uint64_t now_ns() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }
  void sleep_ns(std::uint64_t ns) override {
    // A fixed deadline keeps repeated signals from stretching the sleep.
    const std::uint64_t until = now_ns() + ns;
    timespec at{static_cast<time_t>(until / 1'000'000'000u), static_cast<long>(until % 1'000'000'000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
};

}  // namespace

LinkClock& system_link_clock() noexcept {
  static SystemClock clock;
  return clock;
}

std::uint64_t arrival_on_clock(std::uint64_t now_ns, std::optional<std::uint64_t> received_wall_ns) noexcept {
  if (!received_wall_ns) return now_ns;
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::uint64_t wall_ns =
      static_cast<std::uint64_t>(wall.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(wall.tv_nsec);
  // With now at 50 ms, a stamp 2 ms old gives 48 ms. A stamp ahead of the wall clock, as after the
  // clock is set back, counts as age 0.
  const std::uint64_t age = wall_ns > *received_wall_ns ? wall_ns - *received_wall_ns : 0;
  return now_ns > age ? now_ns - age : now_ns;
}

}  // namespace quenlor
