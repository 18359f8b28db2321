#include "vrel/waits/cross_process_waker.hpp"

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "waker_stress.hpp"

using namespace quenlor;
using namespace std::chrono_literals;

namespace {

WakerTable anonymous(std::uint32_t capacity) {
  auto t = waker_table_new_anonymous(capacity);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

std::uint32_t state(const WakerTable& t, std::uint32_t i) {
  return std::atomic_ref<std::uint32_t>(t.slot(i).state).load();
}
std::uint64_t occupancy(const WakerTable& t) { return std::atomic_ref<std::uint64_t>(t.header().occupancy).load(); }

}  // namespace

TEST(WakerTable, AnonymousLayout) {
  WakerTable t = anonymous(1);
  EXPECT_EQ(t.size_bytes(), 128u);
  EXPECT_EQ(t.capacity(), 1u);
  EXPECT_FALSE(t.file_backed());
  EXPECT_EQ(t.header().magic, kWakerMagic);
  EXPECT_EQ(state(t, 0), kSlotFree);
  // The file holds the magic's bytes in this order.
  const unsigned char expected[8] = {0x01, 0x52, 0x45, 0x4B, 0x42, 0x57, 0xE7, 0xE7};
  EXPECT_EQ(std::memcmp(t.base(), expected, 8), 0);
  EXPECT_THROW((void)waker_table_new_anonymous(0), std::invalid_argument);
  try {
    (void)waker_table_new_anonymous(0);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "capacity must be >= 1");
  }
}

TEST(WakerTable, ErrorDebugForms) {
  EXPECT_EQ(WakerError::full().debug(), "Full");
  EXPECT_EQ(WakerError::timeout().debug(), "Timeout");
  EXPECT_EQ(WakerError::layout_mismatch().debug(), "LayoutMismatch");
  EXPECT_EQ(WakerError::io(IoErrorKind::NotFound).debug(), "IoError(NotFound)");
  EXPECT_EQ(WakerError::interrupted().debug(), "Interrupted");
}

TEST(WakerTable, ClaimPublishesAndFullWhenTaken) {
  WakerTable t = anonymous(2);
  auto a = waker_claim(t, 5);
  auto b = waker_claim(t, 6);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 0u);
  EXPECT_EQ(*b, 1u);
  EXPECT_EQ(state(t, 0), kSlotParked);
  EXPECT_EQ(t.slot(1).key, 6u);
  EXPECT_EQ(occupancy(t), 0b11u);
  auto c = waker_claim(t, 7);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), WakerError::full());
  waker_free_slot(t, 0);
  EXPECT_EQ(state(t, 0), kSlotFree);
  EXPECT_EQ(occupancy(t), 0b10u);
  EXPECT_EQ(*waker_claim(t, 8), 0u);
  for (std::uint32_t i = 0; i < 2; ++i) waker_free_slot(t, i);
}

TEST(WakerTable, WakeBoundsAndOrder) {
  WakerTable t = anonymous(4);
  for (std::uint64_t key : {10, 20, 20, 30}) ASSERT_TRUE(waker_claim(t, key));
  EXPECT_EQ(waker_wake_up_to(t, 9), 0u);   // below every key
  EXPECT_EQ(waker_wake_up_to(t, 10), 1u);  // a key equal to the bound is woken
  EXPECT_EQ(state(t, 0), kSlotWoken);
  EXPECT_EQ(waker_wake_up_to(t, 10), 0u);  // a woken slot is not woken again
  // wake_one takes the lowest-indexed qualifying slot.
  EXPECT_TRUE(waker_wake_one(t, 25));
  EXPECT_EQ(state(t, 1), kSlotWoken);
  EXPECT_EQ(state(t, 2), kSlotParked);
  EXPECT_TRUE(waker_wake_one(t, 25));
  EXPECT_FALSE(waker_wake_one(t, 25));
  EXPECT_EQ(waker_wake_up_to(t, ~0ull), 1u);  // unsigned comparison: the largest bound takes all
  for (std::uint32_t i = 0; i < 4; ++i) waker_free_slot(t, i);
}

TEST(WakerTable, WideTableWalksEverySlot) {
  WakerTable t = anonymous(65);
  for (std::uint32_t i = 0; i < 65; ++i) ASSERT_EQ(*waker_claim(t, 1 + i), i);
  EXPECT_EQ(occupancy(t), ~0ull);  // slot 64 sets no bit
  for (std::uint32_t i = 0; i < 64; ++i) waker_free_slot(t, i);
  EXPECT_EQ(occupancy(t), 0u);
  EXPECT_TRUE(waker_wake_one(t, 100));
  EXPECT_EQ(state(t, 64), kSlotWoken);
  waker_free_slot(t, 64);
}

TEST(WakerTable, TimedParks) {
  WakerTable t = anonymous(2);
  ParkSpin spin = default_park_spin();

  // The deadline passes while still parked: Timeout, and the slot is free with its bit clear.
  std::uint32_t s = *waker_claim(t, 1);
  auto r = waker_park(t, s, 2ms, spin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WakerError::timeout());
  EXPECT_EQ(state(t, s), kSlotFree);
  EXPECT_EQ(occupancy(t), 0u);

  // A timeout of zero answers Timeout at once.
  s = *waker_claim(t, 1);
  EXPECT_EQ(waker_park(t, s, 0ns, spin).error(), WakerError::timeout());

  // A slot already woken succeeds at once, with or without a timeout, and is freed.
  s = *waker_claim(t, 1);
  ASSERT_EQ(waker_wake_up_to(t, 1), 1u);
  EXPECT_TRUE(waker_park(t, s, 0ns, spin));
  EXPECT_EQ(state(t, s), kSlotFree);
  s = *waker_claim(t, 1);
  ASSERT_EQ(waker_wake_up_to(t, 1), 1u);
  EXPECT_TRUE(waker_park(t, s, std::nullopt, spin));

  // A wake from another thread ends a long park early.
  s = *waker_claim(t, 1);
  std::thread waker([&] {
    while (waker_wake_up_to(t, 1) == 0) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(waker_park(t, s, 60s, spin));
  waker.join();
}

TEST(WakerTable, SlotWaitIsBoundedToOneMillisecond) {
  WakerTable t = anonymous(1);
  std::uint32_t s = *waker_claim(t, 1);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 30s;
  EXPECT_TRUE(waker_wait_slot_for(t, s, deadline));  // ran out after its bounded park
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(state(t, s), kSlotFree);

  s = *waker_claim(t, 1);
  EXPECT_TRUE(waker_wait_slot_for(t, s, std::nullopt));

  // A deadline already passed: Timeout without parking, slot freed.
  s = *waker_claim(t, 1);
  EXPECT_EQ(waker_wait_slot_for(t, s, start).error(), WakerError::timeout());
  EXPECT_EQ(state(t, s), kSlotFree);
  EXPECT_EQ(occupancy(t), 0u);
}

TEST(WakerTable, WaitSequenceEndsOnConditionOrDeadline) {
  WakerTable t = anonymous(4);
  std::atomic<std::uint64_t> seq{0};
  std::atomic<int> tokens{0};
  auto take = [&] {
    int n = tokens.load();
    while (n > 0)
      if (tokens.compare_exchange_weak(n, n - 1)) return true;
    return false;
  };
  auto read_seq = [&] { return seq.load(); };

  for (WaitStyle style : {WaitStyle::timed(), WaitStyle::slot_bounded()}) {
    auto r = waker_wait(t, take, read_seq, std::chrono::steady_clock::now() + 5ms, style);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WakerError::timeout());
    EXPECT_EQ(occupancy(t), 0u);

    std::thread giver([&] {
      std::this_thread::sleep_for(2ms);
      tokens.fetch_add(1);
      waker_wake_up_to(t, seq.fetch_add(1) + 1);
    });
    EXPECT_TRUE(waker_wait(t, take, read_seq, std::chrono::steady_clock::now() + 60s, style));
    giver.join();
    EXPECT_EQ(tokens.load(), 0);
  }

  // Full: the table's slots are all taken by other waiters.
  WakerTable one = anonymous(1);
  ASSERT_TRUE(waker_claim(one, 1));
  EXPECT_EQ(waker_wait(one, take, read_seq, std::nullopt, WaitStyle::timed()).error(), WakerError::full());
  waker_free_slot(one, 0);
}

// A wait whose attempt has a cheap look spins on the look alone: it attempts only
// when the look shows the way free, so a taken word costs the spin no attempt (which
// may read the clock and look for ended holders), and a word that frees during the
// spin is taken there, without a claim.
TEST(WakerTable, WatchingSpinAttemptsOnlyWhenTheLookShowsFree) {
  WakerTable t = anonymous(2);
  const std::uint32_t spin = std::min(calibrated_park_spin(false).rounds, kLookSpinRounds);
  int looks = 0, attempts = 0, sequence_reads = 0;
  int free_from_look = 0;  // 0: never free
  auto look = [&] { return ++looks == free_from_look || (free_from_look != 0 && looks > free_from_look); };
  auto attempt = [&] {
    ++attempts;
    return free_from_look != 0 && looks >= free_from_look;
  };
  auto read_seq = [&] { return ++sequence_reads, std::uint64_t{0}; };

  auto r = waker_wait(t, LookedAttempt{look, attempt}, read_seq, std::chrono::steady_clock::now() + 2ms,
                      WaitStyle::timed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WakerError::timeout());
  EXPECT_EQ(looks, static_cast<int>(spin));
  EXPECT_EQ(attempts, 2) << "only the first attempt and the re-check after the claim";
  EXPECT_EQ(sequence_reads, 1);
  EXPECT_EQ(occupancy(t), 0u);

  if (spin < 5) GTEST_SKIP() << "a spin of " << spin << " rounds";
  looks = attempts = sequence_reads = 0;
  free_from_look = 5;
  EXPECT_TRUE(waker_wait(t, LookedAttempt{look, attempt}, read_seq, std::chrono::steady_clock::now() + 60s,
                         WaitStyle::timed()));
  EXPECT_EQ(looks, 5);
  EXPECT_EQ(attempts, 2) << "the first attempt and the one the free look allowed";
  EXPECT_EQ(sequence_reads, 0) << "taken in the spin, before any claim";
}

// A wait with no deadline, told to stop from another thread, ends once told,
// having taken nothing and left no slot claimed; the interrupt is consulted on
// the waiting thread itself, again and again while nothing wakes it. (The pace of
// the consultations is the clock's, which a loaded machine stretches; the bound
// on lateness only catches a wait that stopped consulting.)
TEST(WakerTable, InterruptStopsAWaitWithoutDeadline) {
  WakerTable t = anonymous(2);
  for (WaitStyle base : {WaitStyle::timed(), WaitStyle::slot_bounded()}) {
    std::atomic<bool> stop{false};
    std::atomic<int> consulted{0};
    const auto waiter = std::this_thread::get_id();
    bool on_waiter = true;
    auto check = [&] {
      consulted.fetch_add(1);
      on_waiter = on_waiter && std::this_thread::get_id() == waiter;
      return stop.load();
    };
    Interrupt interrupt(check);
    std::atomic<std::chrono::steady_clock::time_point> told{};
    std::thread stopper([&] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (consulted.load() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      told.store(std::chrono::steady_clock::now());
      stop.store(true);
    });
    auto r = waker_wait(t, [] { return false; }, [] { return std::uint64_t{0}; }, std::nullopt,
                        base.interruptible_by(interrupt));
    const auto late = std::chrono::steady_clock::now() - told.load();
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WakerError::interrupted());
    EXPECT_LT(late, 5s) << "consulted again after being told";
    EXPECT_GE(consulted.load(), 4);  // three before being told, one after
    EXPECT_TRUE(on_waiter);
    EXPECT_EQ(occupancy(t), 0u);
    EXPECT_EQ(state(t, 0), kSlotFree);
  }
}

namespace {

std::atomic<int> g_signals_seen{0};
void count_signal(int) { g_signals_seen.fetch_add(1); }

// SIGUSR1 counted by a handler installed without SA_RESTART, as the
// interpreter installs its own, for the life of the scope.
class CountedSignal {
 public:
  CountedSignal() {
    struct sigaction sa {};
    sa.sa_handler = &count_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~CountedSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Signals `target` every millisecond until `done`.
std::thread keep_signalling(pthread_t target, const std::atomic<bool>& done) {
  return std::thread([target, &done] {
    while (!done.load()) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
}

}  // namespace

// A signal that reaches a parked thread ends its slice only when the slice asks for
// it, the slot still parked either way, so the wait can consult its interrupt and
// park on without a new claim.
TEST(WakerTable, ASignalEndsAParkSliceOnlyWhenAsked) {
  CountedSignal counted;
  WakerTable t = anonymous(2);
  const ParkSpin spin = default_park_spin();
  for (const bool end_on_signal : {true, false}) {
    SCOPED_TRACE(end_on_signal ? "ending on a signal" : "sleeping through signals");
    const int seen_before = g_signals_seen.load();
    const std::uint32_t s = *waker_claim(t, 1);
    std::atomic<bool> done{false};
    std::thread signaller = keep_signalling(::pthread_self(), done);
    // Only a signal ends the first within the test's time; the second runs its course.
    auto r = waker_park_slice(t, s, end_on_signal ? 60s : 50ms, spin, end_on_signal);
    done.store(true);
    signaller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), end_on_signal ? WakerError::interrupted() : WakerError::timeout());
    EXPECT_GT(g_signals_seen.load(), seen_before);
    EXPECT_EQ(state(t, s), kSlotParked);
    EXPECT_EQ(occupancy(t), std::uint64_t{1} << s);
    waker_free_slot(t, s);
  }
}

// A wait whose interrupt is raised by signals consults it when a signal ends its
// park, on the waiting thread, and stops having taken nothing and left no slot
// claimed.
TEST(WakerTable, ASignalStopsAWaitWhoseInterruptItRaises) {
  CountedSignal counted;
  WakerTable t = anonymous(2);
  const int seen_before = g_signals_seen.load();
  const auto waiter = std::this_thread::get_id();
  bool on_waiter = true;
  auto check = [&] {
    on_waiter = on_waiter && std::this_thread::get_id() == waiter;
    return g_signals_seen.load() > seen_before;
  };
  const Interrupt interrupt = Interrupt::raised_by_signals(check);
  const pthread_t me = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (occupancy(t) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    while (!done.load()) {
      ::pthread_kill(me, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = waker_wait(t, [] { return false; }, [] { return std::uint64_t{0}; },
                      std::chrono::steady_clock::now() + 60s, WaitStyle::timed().interruptible_by(interrupt));
  done.store(true);
  signaller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WakerError::interrupted());
  EXPECT_TRUE(on_waiter);
  EXPECT_EQ(occupancy(t), 0u);
  EXPECT_EQ(state(t, 0), kSlotFree);
}

// Both ways of waking: one waiter a give, and every waiter the give's bound
// reaches, skipped (one fence and one load) while the table shows nobody parked.
TEST(WakerTable, NoLostWakeUpsBetweenThreads) {
  for (const bool wake_when_parked : {false, true}) {
    SCOPED_TRACE(wake_when_parked ? "waker_wake_parked" : "waker_wake_one");
    WakerTable t = anonymous(32);
    StressCounters counters;
    StressPlan plan = stress_plan_from_env(/*processes=*/1, /*threads=*/16);
    plan.wake_when_parked = wake_when_parked;
    run_token_stress(t, counters, plan, /*process_index=*/0);
    EXPECT_EQ(counters.rescues.load(), 0u) << "a waiter stayed parked after its wake";
    EXPECT_GE(counters.taken.load(), plan.total_tokens());
    EXPECT_GT(counters.wakes.load(), 0u);
    std::printf("%llu wakes of parked waiters\n", static_cast<unsigned long long>(counters.wakes.load()));
  }
}

TEST(WakerTable, WakeWithNobodyToWakeMakesNoSystemCall) {
  // Under strict seccomp any system call but read, write, exit and sigreturn
  // kills the process, so the child survives only if the wakes made none.
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "the sanitizer's runtime makes system calls of its own";
  WakerTable t = anonymous(32);
  ASSERT_TRUE(waker_claim(t, 100));  // parked, but above every bound below
  WakerTable wide = anonymous(70);
  pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::syscall(SYS_exit, 2);
    std::uint64_t woken = 0;
    for (std::uint64_t bound = 0; bound < 100; ++bound) {
      woken += waker_wake_up_to(t, bound);
      woken += waker_wake_one(t, bound) ? 1 : 0;
      woken += waker_wake_up_to(wide, bound);
    }
    ::syscall(SYS_exit, woken == 0 ? 0 : 1);
  }
  EXPECT_EQ(quenlor::testing::wait_child(child, 30s), 0);
  waker_free_slot(t, 0);
}
