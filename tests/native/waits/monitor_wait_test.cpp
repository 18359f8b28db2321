#include "vrel/waits/monitor_wait.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace quenlor;

namespace {

// A machine with a counter that the test controls: every read of now()
// advances it by `tick`, a monitor wait by `wait_cycles` (or up to its
// timer/deadline when shorter), a pause by 1.
struct FakeMachine {
  bool mx = false;  // the machine has MONITORX
  bool wp = false;  // the machine has WAITPKG
  std::uint64_t clock = 1'000'000;
  std::uint64_t tick = 1;
  std::uint64_t wait_cycles = 1000;
  int feature_checks = 0, arms = 0, waits = 0, pauses = 0;
  std::vector<std::uint32_t> timers, hints;
  std::vector<std::uint64_t> deadlines;
  std::function<void()> during_wait, on_pause;

  bool has_monitorx() { ++feature_checks; return mx; }
  bool has_waitpkg() { ++feature_checks; return wp; }
  std::uint64_t now() { return clock += tick; }
  void pause() {
    ++pauses;
    clock += 1;
    if (on_pause) on_pause();
  }
  void monitorx(const void*) { ++arms; }
  void umonitor(const void*) { ++arms; }
  void mwaitx(std::uint32_t hint, std::uint32_t timer) {
    ++waits;
    hints.push_back(hint);
    timers.push_back(timer);
    clock += std::min<std::uint64_t>(wait_cycles, timer);
    if (during_wait) during_wait();
  }
  void umwait(std::uint32_t control, std::uint64_t deadline) {
    ++waits;
    hints.push_back(control);
    deadlines.push_back(deadline);
    clock = std::min(clock + wait_cycles, std::max(clock, deadline));
    if (during_wait) during_wait();
  }
};

ParkSpin monitor_setting(std::uint8_t monitor, std::uint64_t budget, std::uint64_t mode = kSpinMonitor,
                         std::uint64_t guard = 0) {
  ParkSpin s;
  s.mode = mode;
  s.monitor = monitor;
  s.monitor_state = 1;
  s.budget_cycles = budget;
  s.guard_cycles = guard;
  return s;
}

}  // namespace

TEST(MonitorWait, ChangedWordAnswersAtOnceWithoutLookingAtTheKind) {
  FakeMachine m;
  std::uint32_t word = 3;
  EXPECT_TRUE(monitor_wait_spin_on(m, monitor_setting(kMonitorMwaitx, 100000), &word, 2u));
  EXPECT_EQ(m.feature_checks, 0);
  EXPECT_EQ(m.arms, 0);
}

TEST(MonitorWait, ZeroBudgetAndMissingInstructionsAnswerUnchanged) {
  std::uint32_t word = 2;
  {
    FakeMachine m;
    m.mx = true;
    EXPECT_FALSE(monitor_wait_spin_on(m, monitor_setting(kMonitorMwaitx, 0), &word, 2u));
    EXPECT_EQ(m.arms, 0);
  }
  // A kind the processor lacks is never executed; the waiter parks directly.
  for (std::uint8_t kind : {kMonitorMwaitx, kMonitorUmwait}) {
    FakeMachine m;  // neither MONITORX nor WAITPKG
    EXPECT_FALSE(monitor_wait_spin_on(m, monitor_setting(kind, 100000), &word, 2u));
    EXPECT_EQ(m.arms, 0);
    EXPECT_EQ(m.waits, 0);
  }
  // "wfe" and none end at the first pass...
  for (std::uint8_t kind : {kMonitorWfe, kMonitorNone}) {
    FakeMachine m;
    m.mx = m.wp = true;
    EXPECT_FALSE(monitor_wait_spin_on(m, monitor_setting(kind, 100000), &word, 2u));
    EXPECT_EQ(m.pauses, 0);
  }
  // ...unless the guard is on and the budget is already within the guard: then
  // it pause-spins to the end.
  FakeMachine m;
  EXPECT_FALSE(monitor_wait_spin_on(m, monitor_setting(kMonitorWfe, 500, kSpinMonitorGuarded, 1000), &word, 2u));
  EXPECT_GT(m.pauses, 100);
}

TEST(MonitorWait, MwaitxRestStateAndTimerClamp) {
  EXPECT_EQ(mwaitx_timer(0, 1.0), 1u);
  EXPECT_EQ(mwaitx_timer(10, 0.01), 1u);  // 0.1 rounds up to 1
  EXPECT_EQ(mwaitx_timer(10, 0.25), 3u);  // 2.5 rounds up
  EXPECT_EQ(mwaitx_timer(5'000'000'000ull, 1.0), 4294967295u);
  EXPECT_EQ(mwaitx_timer(1000, 2.0), 2000u);

  std::uint32_t word = 2;
  FakeMachine m;
  m.mx = true;
  m.wait_cycles = 40'000;
  ParkSpin s = monitor_setting(kMonitorMwaitx, 100'000);
  s.monitor_state = 0;
  m.during_wait = [&] { if (m.waits == 2) word = 3; };
  EXPECT_TRUE(monitor_wait_spin_on(m, s, &word, 2u));
  ASSERT_EQ(m.waits, 2);
  EXPECT_EQ(m.hints[0], kMwaitxHintC0);
  // The timer is what remains of the budget at each arming.
  EXPECT_LE(m.timers[0], 100'000u);
  EXPECT_GT(m.timers[0], 99'990u);
  EXPECT_LT(m.timers[1], m.timers[0] - 39'000);
}

TEST(MonitorWait, UnguardedWaitIsReArmedUntilTheBudgetEnds) {
  std::uint32_t word = 2;
  FakeMachine m;
  m.wp = true;
  m.wait_cycles = 100;  // every wait returns early
  ParkSpin s = monitor_setting(kMonitorUmwait, 1000);
  s.monitor_state = 1;
  EXPECT_FALSE(monitor_wait_spin_on(m, s, &word, 2u));
  EXPECT_GE(m.waits, 8);
  EXPECT_EQ(m.pauses, 0);
  EXPECT_EQ(m.hints[0], kUmwaitC02);
  // UMWAIT gets the budget's end as its deadline.
  EXPECT_EQ(m.deadlines[0], m.deadlines.back());
}

TEST(MonitorWait, GuardFinishesWithAPauseSpin) {
  std::uint32_t word = 2;
  {
    // A wait that returns sooner than the guard stretch is not re-armed.
    FakeMachine m;
    m.wp = true;
    m.wait_cycles = 100;
    EXPECT_FALSE(monitor_wait_spin_on(m, monitor_setting(kMonitorUmwait, 100'000, kSpinMonitorGuarded, 500), &word,
                                      2u));
    EXPECT_EQ(m.waits, 1);
    EXPECT_GT(m.pauses, 1000);
  }
  {
    // Long waits are re-armed until the last guard stretch, which is pause-spun;
    // a change seen there answers true.
    FakeMachine m;
    m.mx = true;
    m.wait_cycles = 2'300;
    ParkSpin s = monitor_setting(kMonitorMwaitx, 10'000, kSpinMonitorGuarded, 1'500);
    EXPECT_FALSE(monitor_wait_spin_on(m, s, &word, 2u));
    EXPECT_GE(m.waits, 4);
    EXPECT_GT(m.pauses, 0);

    FakeMachine changing;
    changing.mx = true;
    changing.wait_cycles = 2'300;
    changing.on_pause = [&] { if (changing.pauses == 20) word = 0; };
    EXPECT_TRUE(monitor_wait_spin_on(changing, s, &word, 2u));
    EXPECT_EQ(changing.pauses, 20);
  }
}

TEST(MonitorWait, WordOfSixtyFourBits) {
  std::uint64_t word = 1ull << 40;
  FakeMachine m;
  m.mx = true;
  m.during_wait = [&] { word += 1; };
  EXPECT_TRUE(monitor_wait_spin_on(m, monitor_setting(kMonitorMwaitx, 100'000), &word, 1ull << 40));
}

TEST(MonitorWait, RealSpinNeverExecutesAMissingInstruction) {
  // On a processor without MONITORX or WAITPKG this answers false at once
  // instead of faulting; where they exist, the unchanged word runs the budget out.
  std::uint32_t word = 2;
  for (std::uint8_t kind : {kMonitorMwaitx, kMonitorUmwait, kMonitorWfe, kMonitorNone})
    EXPECT_FALSE(monitor_wait_spin(monitor_setting(kind, 20'000), &word, 2u));
  std::uint64_t wide = 7;
  EXPECT_TRUE(monitor_wait_spin(monitor_setting(kMonitorMwaitx, 20'000), &wide, 8ull));
}
