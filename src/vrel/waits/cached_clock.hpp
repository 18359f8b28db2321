// The wall clock in microseconds at the cost of one load: a process-wide word
// that the thread "quenlor-cached-clock" refreshes every 250 microseconds.
// Started once per process by its reader (the hybrid logical clock); until it
// runs, or when it could not be started, readers take the clock themselves.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>

#include "vrel/base/io_failure.hpp"

namespace quenlor {

namespace cached_clock_detail {
extern std::atomic<bool> g_running;
extern std::atomic<std::uint64_t> g_micros;
}  // namespace cached_clock_detail

// Microseconds since the Unix epoch of a CLOCK_REALTIME reading, truncated;
// a time before the epoch reads 0 and says so on standard error once per process.
std::uint64_t wall_micros_from(const timespec& ts) noexcept;

// The wall clock read now, by the same rule.
std::uint64_t wall_clock_micros() noexcept;

// Starts the updater once per process (later calls return at once). A
// process forked from one where it runs reads the clock directly until its
// own first start.
void cached_clock_start();

// How the updater is started; the default starts a named detached thread.
using ClockSpawner = std::function<std::expected<void, IoFailure>(std::function<void()> body)>;
// cached_clock_start with another spawner (tests make it fail); shares its
// once-per-process state.
void cached_clock_start_with(const ClockSpawner& spawn);

inline bool cached_clock_running() noexcept {
  return cached_clock_detail::g_running.load(std::memory_order_acquire);
}

inline std::uint64_t cached_clock_read() noexcept {
  if (cached_clock_running()) return cached_clock_detail::g_micros.load(std::memory_order_relaxed);
  return wall_clock_micros();
}

// The updater's body: store the clock, sleep 250 microseconds, for ever.
[[noreturn]] void cached_clock_loop();

}  // namespace quenlor
