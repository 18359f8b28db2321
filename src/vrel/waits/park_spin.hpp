// The pre-park setting of one wait: how long and how a waiter watches its
// futex word before it sleeps in the kernel, and how often it retries its
// own condition before it claims a waker slot at all.
#pragma once

#include <cstdint>
#include <limits>

namespace quenlor {

// Values of ParkSpin::mode.
inline constexpr std::uint64_t kSpinMonitor = 0;         // monitor-wait until the budget runs out
inline constexpr std::uint64_t kSpinMonitorGuarded = 1;  // the same, finishing with a pause spin
inline constexpr std::uint64_t kSpinParkAtOnce = 2;      // no spin at all
inline constexpr std::uint64_t kSpinNoEntry = std::numeric_limits<std::uint64_t>::max();

// Values of ParkSpin::monitor.
inline constexpr std::uint8_t kMonitorMwaitx = 0;  // MONITORX/MWAITX
inline constexpr std::uint8_t kMonitorUmwait = 1;  // UMONITOR/UMWAIT
inline constexpr std::uint8_t kMonitorWfe = 2;     // a rest state without an instruction here
inline constexpr std::uint8_t kMonitorNone = 255;

inline constexpr std::uint32_t kDefaultPreParkRounds = 32;

struct ParkSpin {
  std::uint64_t mode = kSpinParkAtOnce;
  std::uint64_t guard_cycles = 0;
  std::uint64_t budget_cycles = 0;
  double cycle_scale = 1.0;
  std::uint8_t monitor = kMonitorNone;
  std::uint8_t monitor_state = 1;  // 0 the lighter rest state, 1 the deeper one
  std::uint32_t rounds = kDefaultPreParkRounds;

  bool parks_at_once() const noexcept { return mode == kSpinParkAtOnce; }
  bool guarded() const noexcept { return (mode & 0xFF) != 0; }
  bool operator==(const ParkSpin&) const = default;
};

}  // namespace quenlor
