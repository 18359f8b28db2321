// The watch a waiter keeps on its futex word before it sleeps in the kernel:
// a monitor-wait (MONITORX/MWAITX or UMONITOR/UMWAIT) that rests the core
// until the word's cache line is written, bounded by a budget of counter
// cycles, with an optional pause-spin guard where a monitor wait could
// oversleep. A wake seen here costs no system call.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vrel/waits/park_spin.hpp"
#include "vrel/waits/tsc.hpp"

namespace quenlor {

// True when the word was seen to differ from `expected`; false when the
// budget ran out (or no monitor wait is possible) with it unchanged.
bool monitor_wait_spin(const ParkSpin& setting, const std::uint32_t* word, std::uint32_t expected) noexcept;
bool monitor_wait_spin(const ParkSpin& setting, const std::uint64_t* word, std::uint64_t expected) noexcept;

// MWAITX's timer for `remaining` counter cycles: scaled, rounded up, kept
// within 1 and the 32-bit register's range.
inline std::uint32_t mwaitx_timer(std::uint64_t remaining, double cycle_scale) noexcept {
  double scaled = std::ceil(static_cast<double>(remaining) * cycle_scale);
  if (!(scaled >= 1.0)) return 1;
  if (scaled >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(scaled);
}

// Operands of the rest states.
inline constexpr std::uint32_t kMwaitxHintC0 = 0xF0;
inline constexpr std::uint32_t kMwaitxHintC1 = 0;
inline constexpr std::uint32_t kMwaitxTimerEnabled = 2;
inline constexpr std::uint32_t kUmwaitC01 = 1;
inline constexpr std::uint32_t kUmwaitC02 = 0;

// The spin over any machine: `M` offers has_monitorx(), has_waitpkg(), now(),
// pause(), monitorx(addr), mwaitx(hint, timer), umonitor(addr) and
// umwait(control, deadline). An instruction is issued only after its
// has_...() answered true. The hardware machine is in monitor_wait.cpp;
// tests drive the logic with a double.
template <class M, class W>
bool monitor_wait_spin_on(M& m, const ParkSpin& s, const W* word, std::type_identity_t<W> expected) {
  auto changed = [&] { return __atomic_load_n(word, __ATOMIC_RELAXED) != expected; };
  const std::uint64_t end = m.now() + s.budget_cycles;
  auto passed = [&](std::uint64_t now) { return static_cast<std::int64_t>(now - end) >= 0; };
  auto pause_to_end = [&] {
    if (changed()) return true;
    for (;;) {
      if (passed(m.now())) return false;
      m.pause();
      if (changed()) return true;
    }
  };

  if (changed()) return true;
  for (;;) {
    const std::uint64_t now = m.now();
    if (passed(now)) return changed();
    if (s.guarded() && end - now < s.guard_cycles) return pause_to_end();
    switch (s.monitor) {
      case kMonitorMwaitx:
        if (!m.has_monitorx()) return false;
        m.monitorx(word);
        if (changed()) return true;
        m.mwaitx(s.monitor_state == 0 ? kMwaitxHintC0 : kMwaitxHintC1, mwaitx_timer(end - now, s.cycle_scale));
        break;
      case kMonitorUmwait:
        if (!m.has_waitpkg()) return false;
        m.umonitor(word);
        if (changed()) return true;
        m.umwait(s.monitor_state == 0 ? kUmwaitC01 : kUmwaitC02, end);
        break;
      default:
        return false;
    }
    // A wait that came back sooner than the guard stretch may keep doing so:
    // finish with the pause spin rather than re-arm.
    if (s.guarded() && m.now() - now < s.guard_cycles) return pause_to_end();
    if (changed()) return true;
  }
}

}  // namespace quenlor
