// The time-stamp counter, the clock of every spin. Elsewhere than x86 it is
// the monotonic clock in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quenlor {

inline std::uint64_t read_tsc() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  std::uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The counter after every earlier instruction has completed (for measuring).
inline std::uint64_t read_tsc_fenced() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("lfence" ::: "memory");
#endif
  return read_tsc();
}

}  // namespace quenlor
