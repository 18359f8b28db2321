// Wake trips between a real storer and waiter thread, and how a window fails.
#include <gtest/gtest.h>

#include <chrono>

#include "vrel/base/joined_thread.hpp"
#include "vrel/waits/wait_calibration_trips.hpp"

using namespace quenlor;
using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t kShortHold = 2000;  // cycles: about a microsecond

// A window gives up when one side went unscheduled past its bound (a loaded machine);
// the calibration then refuses it, as it should. A few fresh windows are allowed.
template <class Measure>
std::expected<double, std::string> within_tries(Measure&& measure) {
  auto window = measure();
  for (int attempt = 1; attempt < 5 && !window; ++attempt) window = measure();
  return window;
}
}  // namespace

TEST(CalibrationTrips, SpinAndParkWindowsMeasure) {
  TripCpuTimes cpu;
  auto spin = within_tries([&] { return measure_wake_trips(TripWait::spin(), kShortHold, std::nullopt, nullptr, cpu); });
  ASSERT_TRUE(spin) << spin.error();
  EXPECT_GT(*spin, 0);

  auto table = waker_table_new_anonymous(1);
  ASSERT_TRUE(table);
  auto park = within_tries([&] { return measure_wake_trips(TripWait::park(), 20000, std::nullopt, &*table, cpu); });
  ASSERT_TRUE(park) << park.error();
  EXPECT_GT(*park, 0);
  EXPECT_FALSE(std::atomic_ref(table->slot(0).state).load()) << "every park frees its slot";
  ASSERT_TRUE(cpu.waiter && cpu.storer);
  EXPECT_GT(cpu.storer->count(), 0);

  // Pinned to two processors of this machine when it has them.
  if (std::thread::hardware_concurrency() >= 2) {
    auto pinned = within_tries([&] {
      return measure_wake_trips(TripWait::spin(), kShortHold, std::array<std::uint32_t, 2>{0, 1}, nullptr, cpu);
    });
    EXPECT_TRUE(pinned) << pinned.error();
  }
}

TEST(CalibrationTrips, FailedWindows) {
  auto full = waker_table_new_anonymous(1);
  ASSERT_TRUE(full);
  ASSERT_TRUE(waker_claim(*full, 1));  // the only slot is taken

  ParkSpin no_monitor;
  no_monitor.mode = kSpinMonitor;
  no_monitor.monitor = kMonitorNone;

  struct Case {
    TripWait wait;
    MeasuringPair pair;
    const WakerTable* waker;
    const char* error;
  };
  const Case cases[] = {
      // The waiter fails first; the storer's own time-out text is dropped.
      {TripWait::spin(), std::array<std::uint32_t, 2>{4096, 0}, nullptr,
       "the waiter could not be pinned to logical processor 4096"},
      // A storer that cannot be pinned abandons the window at once.
      {TripWait::spin(), std::array<std::uint32_t, 2>{0, 4096}, nullptr, "the storer abandoned the window"},
      {TripWait::park(), std::array<std::uint32_t, 2>{0, 4096}, &*full, "parking for trip 1: Full"},
      {TripWait::park(), std::nullopt, nullptr, "a park window has no waker"},
      {TripWait::park(), std::nullopt, &*full, "parking for trip 1: Full"},
      // Without a monitor instruction the wait runs out; on a loaded machine a
      // store may still land in time for the first trips, so any trip may be the one.
      {TripWait::monitor_with(no_monitor), std::nullopt, nullptr, "no store ended the monitor wait of trip "},
  };
  for (const Case& c : cases) {
    TripCpuTimes cpu;
    auto result = measure_wake_trips(c.wait, kShortHold, c.pair, c.waker, cpu);
    ASSERT_FALSE(result) << c.error;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
  waker_free_slot(*full, 0);
}

TEST(CalibrationTrips, StorerGivesUpOnAnAbsentWaiter) {
  TripBoard board;
  auto table = waker_table_new_anonymous(1);
  ASSERT_TRUE(table);
  auto storer = wait_storer_main(board, 0, std::nullopt, &*table, 20ms);
  ASSERT_FALSE(storer);
  EXPECT_EQ(storer.error(), "the waiter was not ready for trip 1 within 20ms");
  EXPECT_EQ(board.line, kTripAbandoned);

  // A parked waiter is woken by the abandonment rather than left asleep.
  TripBoard parked_board;
  JoinedThread<WaiterResult> waiter;
  ASSERT_TRUE(waiter.start("", [&] { return wait_waiter_main(parked_board, TripWait::park(), std::nullopt, &*table, 5s); }));
  while (std::atomic_ref(parked_board.ready).load() != 1) std::this_thread::yield();
  {
    // Stands in for a storer that fails after the waiter announced itself.
    auto gone = wait_storer_main(parked_board, 0, 4096u, &*table, 5s);
    EXPECT_FALSE(gone);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto result = waiter.join("waiter");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the storer abandoned the window");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(CalibrationTrips, SmallPieces) {
  struct Case { std::chrono::nanoseconds d; const char* text; };
  for (Case c : {Case{500ms, "500ms"}, Case{1500ms, "1.5s"}, Case{2s, "2s"}, Case{20us, "20µs"},
                 Case{7ns, "7ns"}, Case{0ns, "0ns"}, Case{1250us, "1.25ms"}}) {
    EXPECT_EQ(duration_text(c.d), c.text);
  }
  EXPECT_FALSE(thread_cpu_time_since(std::nullopt));
  auto now = thread_cpu_now();
  ASSERT_TRUE(now);
  EXPECT_EQ(thread_cpu_time_since(*now + 1h), 0ns) << "a clock that reads earlier gives zero";

  JoinedThread<int> thrower;
  ASSERT_TRUE(thrower.start("quenlor-wait-waiter", []() -> std::expected<int, std::string> {
    throw std::runtime_error("boom");
  }));
  EXPECT_EQ(thrower.join("waiter").error(), "the waiter panicked: boom");
  JoinedThread<int> odd;
  ASSERT_TRUE(odd.start("", []() -> std::expected<int, std::string> { throw 7; }));
  EXPECT_EQ(odd.join("storer").error(), "the storer panicked: a payload with no message");
}
