// The time-stamp counter and the pause hint: the clock and the breath of
// every spin. Elsewhere than x86 the counter is the monotonic clock in
// nanoseconds and the pause a compiler barrier.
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

inline void pause_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("pause" ::: "memory");
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace quenlor
