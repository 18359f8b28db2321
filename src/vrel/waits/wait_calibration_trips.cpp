/*
 * Measures how long a waiting thread takes to notice another thread's store. In each trip the
 * waiter publishes its readiness, the storer sees it, holds for a set number of cycles, writes the
 * timestamp and then the line, and the waiter subtracts that timestamp from its own.
 * measure_wake_trips owns the shared board, runs both threads over it and joins them before using
 * their results. A storer that fails releases the waiter by writing all ones to the line; a waiter
 * that fails is noticed by the storer only through its time limit.
 */
#include "vrel/waits/wait_calibration_trips.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "vrel/waits/cpu_identity.hpp"
#include "vrel/waits/monitor_wait.hpp"
#include "vrel/base/named_thread.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/waits/tsc.hpp"
#include "vrel/base/joined_thread.hpp"

namespace quenlor {

namespace {

using Clock = std::chrono::steady_clock;

// While the threads run, the board's words must be reached only through this, since mixing in
// plain accesses would be a data race.
std::atomic_ref<std::uint64_t> word(std::uint64_t& w) { return std::atomic_ref<std::uint64_t>(w); }

// Gives the window up unless the storer completed it: the waiter, wherever it
// waits, sees the line move to all ones and every parked slot is woken.
struct AbandonUnlessDone {
  TripBoard& board;
  const WakerTable* waker;
  bool done = false;
  ~AbandonUnlessDone() {
    if (done) return;
    word(board.line).store(kTripAbandoned, std::memory_order_release);
    // The order is store, fence, wake, while the parking waiter claims its slot, fences and then
    // rereads the line. So either this wake finds the slot or the waiter sees that the line has
    // moved; without the fence both could miss.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waker) waker_wake_up_to(*waker, kTripAbandoned);
  }
};

std::string trip_text(std::uint64_t trip) { return std::to_string(trip); }

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // The largest unit that keeps a whole part, with the fraction's zeros dropped.
  const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit { std::uint64_t size; const char* name; };
  const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const Unit& unit : units) {
    // Zero and sub-microsecond values fall through to the last unit, whose size of 1 exempts it
    // from the skip.
    if (ns < unit.size && unit.size != 1) continue;
    std::string out = std::to_string(ns / unit.size);
    std::uint64_t fraction = ns % unit.size;
    if (fraction) {
      std::string digits = std::to_string(fraction);
      // Restores the leading zeros lost by to_string. For 1050000 ns the unit is ms and the
      // fraction is 50000, padded to "050000" and then trimmed to "05", giving 1.05ms.
      digits.insert(0, std::to_string(unit.size).size() - 1 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + unit.name;
  }
  return "0ns";
}

// The clock belongs to the calling thread, so both readings of an interval must be taken on the
// thread being measured.
std::optional<std::chrono::nanoseconds> thread_cpu_now() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::optional<std::chrono::nanoseconds> thread_cpu_time_since(std::optional<std::chrono::nanoseconds> earlier) {
  auto now = thread_cpu_now();
  if (!now || !earlier) return std::nullopt;
  return std::max(*now - *earlier, std::chrono::nanoseconds(0));
}

std::expected<std::optional<std::chrono::nanoseconds>, std::string> wait_storer_main(
    TripBoard& board, std::uint64_t hold_cycles, std::optional<std::uint32_t> cpu, const WakerTable* waker,
    std::chrono::nanoseconds time_limit) {
  // Set up before pinning, so that a failure to pin also releases the waiter.
  AbandonUnlessDone abandon{board, waker};
  if (cpu) {
    if (auto failure = pin_current_thread("storer", *cpu)) return std::unexpected(*failure);
  }
  const auto cpu_start = thread_cpu_now();
  for (std::uint64_t trip = 1; trip <= kTripsPerWindow; ++trip) {
    // The limit starts anew with each trip; it does not bound the whole window.
    const auto noted = Clock::now();
    while (word(board.ready).load(std::memory_order_acquire) != trip) {
      cpu_pause();
      if (Clock::now() - noted > time_limit) {
        return std::unexpected("the waiter was not ready for trip " + trip_text(trip) + " within " +
                               duration_text(time_limit));
      }
    }
    // The waiter announces readiness before it has entered its wait, so the hold leaves it time to
    // get there. The signed difference keeps the comparison right if the counter wraps: with a
    // hold of 1000 at counter 5000, the loop ends at the first reading above 6000.
    const std::uint64_t until = read_tsc_fenced() + hold_cycles;
    while (static_cast<std::int64_t>(read_tsc() - until) <= 0) cpu_pause();
    // Relaxed is enough because the release store of the line follows and publishes the stamp with
    // it; swapping the two stores could pair a trip with an older stamp.
    word(board.stamp).store(read_tsc_fenced(), std::memory_order_relaxed);
    word(board.line).store(trip, std::memory_order_release);
    // The waiter sets ready only after claiming its slot, so the acquire load that ended the loop
    // above makes that slot visible to this wake.
    if (waker) waker_wake_up_to(*waker, trip);
  }
  abandon.done = true;
  return thread_cpu_time_since(cpu_start);
}

std::expected<WaiterResult, std::string> wait_waiter_main(TripBoard& board, const TripWait& wait,
                                                          std::optional<std::uint32_t> cpu, const WakerTable* waker,
                                                          std::chrono::nanoseconds time_limit) {
  if (cpu) {
    if (auto failure = pin_current_thread("waiter", *cpu)) return std::unexpected(*failure);
  }
  WaiterResult result;
  const auto cpu_start = thread_cpu_now();
  // Reserved up front so that recording a latency never reallocates between trips.
  result.latencies.reserve(kTripsPerWindow);
  auto line = word(board.line);
  ParkSpin park_at_once;
  park_at_once.mode = kSpinParkAtOnce;

  // On entry to each trip the line holds trip - 1 unless the storer gave up. This needs a fresh
  // board, whose line starts at 0.
  for (std::uint64_t trip = 1; trip <= kTripsPerWindow; ++trip) {
    switch (wait.kind) {
      case TripWait::Kind::Spin:
        // The spin has no deadline of its own. It ends because the storer either stores this trip
        // or, on failing, writes all ones.
        word(board.ready).store(trip, std::memory_order_release);
        while (line.load(std::memory_order_acquire) == trip - 1) cpu_pause();
        break;
      case TripWait::Kind::Monitor:
        word(board.ready).store(trip, std::memory_order_release);
        if (!monitor_wait_spin(wait.monitor, &board.line, trip - 1)) {
          return std::unexpected("no store ended the monitor wait of trip " + trip_text(trip) + " within its bound");
        }
        break;
      case TripWait::Kind::Park: {
        if (!waker) return std::unexpected("a park window has no waker");
        auto slot = waker_claim(*waker, trip);  // publishes the key, parks the slot, fences
        if (!slot) return std::unexpected("parking for trip " + trip_text(trip) + ": " + slot.error().debug());
        // A storer that gave up before this slot was visible woke nobody here.
        if (line.load(std::memory_order_acquire) != trip - 1) {
          // Ready has not been published for this trip, so only giving up can have moved the line.
          // The break leaves just the switch, and the check below reports the abandoned window.
          waker_free_slot(*waker, *slot);
          break;
        }
        word(board.ready).store(trip, std::memory_order_release);
        if (auto parked = waker_park(*waker, *slot, time_limit, park_at_once); !parked) {
          return std::unexpected("the park of trip " + trip_text(trip) + ": " + parked.error().debug());
        }
        break;
      }
    }
    // Taken before the line is checked, so that the checks do not count towards the latency.
    const std::uint64_t seen_at = read_tsc_fenced();
    const std::uint64_t now_line = line.load(std::memory_order_acquire);
    if (now_line == kTripAbandoned) return std::unexpected("the storer abandoned the window");
    if (now_line != trip) {
      return std::unexpected("trip " + trip_text(trip) + " returned with the line at " + std::to_string(now_line));
    }
    // The acquire load above makes this trip's stamp visible, and the storer cannot overwrite it
    // until ready moves to the next trip.
    result.latencies.push_back(seen_at - word(board.stamp).load(std::memory_order_relaxed));
  }
  result.cpu_time = thread_cpu_time_since(cpu_start);
  return result;
}

std::expected<double, std::string> measure_wake_trips(const TripWait& wait, std::uint64_t hold_cycles,
                                                      const MeasuringPair& pair, const WakerTable* waker,
                                                      TripCpuTimes& cpu_times) {
  // Both threads hold references to this local board, so every path that started a thread must
  // join it before returning.
  TripBoard board;
  std::optional<std::uint32_t> waiter_cpu, storer_cpu;
  if (pair) {
    waiter_cpu = (*pair)[0];
    storer_cpu = (*pair)[1];
  }

  JoinedThread<std::optional<std::chrono::nanoseconds>> storer;
  if (auto started = storer.start("quenlor-wait-storer", [&] {
        return wait_storer_main(board, hold_cycles, storer_cpu, waker, kTripTimeLimit);
      });
      !started) {
    return std::unexpected("the storer did not start: " + started.error().text());
  }
  JoinedThread<WaiterResult> waiter;
  auto waiter_started = waiter.start("quenlor-wait-waiter", [&] {
    return wait_waiter_main(board, wait, waiter_cpu, waker, kTripTimeLimit);
  });
  if (!waiter_started) {
    // The storer gives up when nobody is ready for trip 1 within its limit.
    (void)storer.join("storer");
    return std::unexpected("the waiter did not start: " + waiter_started.error().text());
  }
  auto waiter_outcome = waiter.join("waiter");
  auto storer_outcome = storer.join("storer");

  // When both sides failed, the waiter's error is the one returned. The CPU totals are left
  // untouched by a failed window.
  if (!waiter_outcome) return std::unexpected(waiter_outcome.error());
  if (!storer_outcome) return std::unexpected(storer_outcome.error());
  auto add = [](std::optional<std::chrono::nanoseconds>& total, const std::optional<std::chrono::nanoseconds>& t) {
    // Once a total is unknown it stays unknown for later windows added to it.
    total = total && t ? std::optional(*total + *t) : std::nullopt;
  };
  add(cpu_times.waiter, waiter_outcome->cpu_time);
  add(cpu_times.storer, *storer_outcome);
  std::vector<std::uint64_t>& latencies = waiter_outcome->latencies;
  std::sort(latencies.begin(), latencies.end());
  // With 101 latencies the index is 50, leaving 50 values on either side.
  return static_cast<double>(latencies[latencies.size() / 2]);
}

}  // namespace quenlor
