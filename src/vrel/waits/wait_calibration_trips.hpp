// Wake trips: a storer thread stores a new value into a shared word and a
// waiter thread, waiting for that word to change by spinning, monitor-waiting
// or parking on a waker slot, notices. A window is 101 trips; its statistic
// is the middle latency in counter cycles, from the storer's timestamp taken
// just before the store to the waiter's taken just after it noticed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vrel/waits/cross_process_waker.hpp"
#include "vrel/waits/park_spin.hpp"

namespace quenlor {

inline constexpr std::uint32_t kTripsPerWindow = 101;
inline constexpr std::chrono::milliseconds kTripTimeLimit{500};

// The words the storer and the waiter share, each on its own 128-byte block
// so their writes never share a pair of cache lines. Accessed through
// atomic_ref: the waiter's loop must see the storer's stores.
struct TripBoard {
  alignas(128) std::uint64_t line = 0;   // the last trip stored; all ones once the storer gave up
  alignas(128) std::uint64_t ready = 0;  // the trip the waiter is ready for
  alignas(128) std::uint64_t stamp = 0;  // the counter just before `line` was stored
};

inline constexpr std::uint64_t kTripAbandoned = ~std::uint64_t{0};

// How the waiter waits in each trip.
struct TripWait {
  enum class Kind : std::uint8_t { Spin, Monitor, Park };
  Kind kind = Kind::Spin;
  ParkSpin monitor;  // Monitor only

  static TripWait spin() { return {Kind::Spin, {}}; }
  static TripWait monitor_with(const ParkSpin& setting) { return {Kind::Monitor, setting}; }
  static TripWait park() { return {Kind::Park, {}}; }
};

// The waiter's and the storer's processor.
using MeasuringPair = std::optional<std::array<std::uint32_t, 2>>;

// Thread CPU time of the measuring threads, summed over a measurement's
// windows; an unknown time makes its total unknown.
struct TripCpuTimes {
  std::optional<std::chrono::nanoseconds> waiter{0};
  std::optional<std::chrono::nanoseconds> storer{0};
};

// One window of trips on a fresh storer and waiter; the middle latency.
std::expected<double, std::string> measure_wake_trips(const TripWait& wait, std::uint64_t hold_cycles,
                                                      const MeasuringPair& pair, const WakerTable* waker,
                                                      TripCpuTimes& cpu_times);

std::expected<std::optional<std::chrono::nanoseconds>, std::string> wait_storer_main(
    TripBoard& board, std::uint64_t hold_cycles, std::optional<std::uint32_t> cpu, const WakerTable* waker,
    std::chrono::nanoseconds time_limit);

struct WaiterResult {
  std::vector<std::uint64_t> latencies;
  std::optional<std::chrono::nanoseconds> cpu_time;
};
std::expected<WaiterResult, std::string> wait_waiter_main(TripBoard& board, const TripWait& wait,
                                                          std::optional<std::uint32_t> cpu, const WakerTable* waker,
                                                          std::chrono::nanoseconds time_limit);

// This thread's CPU clock, and the time since an earlier reading (zero when
// the clock reads earlier; none when either reading failed).
std::optional<std::chrono::nanoseconds> thread_cpu_now();
std::optional<std::chrono::nanoseconds> thread_cpu_time_since(std::optional<std::chrono::nanoseconds> earlier);

// A duration as messages show it: 500ms, 1.5s, 20µs, 7ns.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace quenlor
