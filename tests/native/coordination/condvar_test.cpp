/*
 * Tests a condition variable kept in two files, a generation counter and a table of waker slots. A
 * waiter checks its condition, takes a slot, checks again and parks, and a notify advances the
 * generation and wakes waiters in the table. The tests poll the table's occupancy to learn that
 * waiters hold their slots before they notify. They also fill the table by hand and share it with
 * a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/coordination/blocking_rw_lock.hpp"
#include "vrel/coordination/shared_condvar.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

// Throws instead of using an ASSERT macro, which cannot be used in a function that returns a
// value; the exception ends the test. Passing a lock's name makes both use the same waker table.
SharedCondvar make_condvar(const ScratchDir& dir, const char* name = "cv") {
  auto made = SharedCondvar::create_or_attach(dir.file(name));
  if (!made) throw std::runtime_error("condvar: " + made.error().debug());
  return std::move(*made);
}

// Counts the occupancy bits, one for each claimed slot, whoever claimed it: a lock's waiters count
// as well. The load is atomic because other threads change the word meanwhile.
int parked(const WakerTable& t) { return std::popcount(std::atomic_ref<std::uint64_t>(t.header().occupancy).load()); }

}  // namespace

TEST(Condvar, FilesAndErrors) {
  ScratchDir dir;
  auto cv = make_condvar(dir);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cv.gen.bin", "cv.waker.bin"}));
  EXPECT_EQ(cv.generation(), 0u);
  EXPECT_EQ(SharedCondvar::attach(dir.file("none")).error(), CondvarError::io(IoErrorKind::NotFound));
  write_file(dir.file("bad.waker.bin"), std::string(2112, '\0'));
  // No bad.gen.bin exists, yet the answer is a layout mismatch and not NotFound, so the waker file
  // is judged first.
  EXPECT_EQ(SharedCondvar::attach(dir.file("bad")).error(), CondvarError::layout_mismatch());
  EXPECT_EQ(CondvarError::of_waker(WakerError::full()).debug(), "WakerFull");
  EXPECT_EQ(CondvarError::io(IoErrorKind::NotFound).debug(), "Io(NotFound)");
  EXPECT_EQ(CondvarError::timeout().debug(), "Timeout");
}

// The check runs before the slot, after it, and once after the park ran out.
TEST(Condvar, ChecksAtTheirPoints) {
  ScratchDir dir;
  auto cv = make_condvar(dir);
  int calls = 0;
  // True at the first check, so the wait returns without parking, even with no deadline.
  EXPECT_EQ(cv.wait([&] { return ++calls > 0; }, std::nullopt), true);
  EXPECT_EQ(calls, 1);
  calls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cv.wait([&] { return ++calls < 0; }, start + 100ms), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(calls, 3);
  // An interrupt to consult parks in slices, which keep the slot parked: no
  // extra checks in between.
  calls = 0;
  int consulted = 0;
  auto never = [&] { return ++consulted < 0; };
  // The callable counts how often it is asked and always answers no, so the wait still ends by its
  // deadline.
  const Interrupt stop(never);
  EXPECT_EQ(cv.wait([&] { return ++calls < 0; }, std::chrono::steady_clock::now() + 100ms, stop), false);
  EXPECT_EQ(calls, 3);
  EXPECT_GT(consulted, 0);  // it was asked between slices
  // True by the last check: the wait answers true although its time ran out.
  calls = 0;
  EXPECT_EQ(cv.wait([&] { return ++calls == 3; }, std::chrono::steady_clock::now() + 20ms), true);
  // Whichever way a wait ended, its slot must be free again, or the table would slowly fill up.
  EXPECT_EQ(parked(cv.wakers()), 0);
}

TEST(Condvar, NotifyCountsItsOwnWaiters) {
  ScratchDir dir;
  auto cv = make_condvar(dir);
  EXPECT_EQ(cv.notify_one(), 0u);
  EXPECT_EQ(cv.notify_all(), 0u);
  // A notify advances the generation even when nobody waits, so the two calls above make it 2.
  EXPECT_EQ(cv.generation(), 2u);

  std::atomic<bool> ready{false};
  std::vector<std::thread> waiters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      if (cv.wait([&] { return ready.load(); }, std::nullopt) == true) answered.fetch_add(1);
    });
  }
  while (parked(cv.wakers()) < 8) std::this_thread::sleep_for(1ms);
  // Must come before the notify. A woken waiter checks the flag again, and one that still saw
  // false would park without a deadline and never be joined.
  ready = true;
  EXPECT_EQ(cv.notify_all(), 8u);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(answered.load(), 8);
}

// A lock's waiter parked in the same table is left alone by notify_one, which
// wakes the condition's waiter instead.
TEST(Condvar, NotifyOneSkipsOtherWaitersOfTheTable) {
  ScratchDir dir;
  // The lock and the condition are both named p, so their waiters take slots in one table.
  auto lock = BlockingRwLock::create_or_attach(dir.file("p"));
  ASSERT_TRUE(lock);
  auto cv = make_condvar(dir, "p");
  // Held here so that the other thread cannot get the lock and has to park. It takes its slot
  // before the condition's waiter starts, so notify_one has a foreign slot to pass over.
  ASSERT_TRUE(lock->try_acquire(HoldMode::Write));
  std::thread lock_waiter([&] { EXPECT_TRUE(lock->acquire_until(HoldMode::Write, std::chrono::steady_clock::now() + 10s)); });
  while (parked(cv.wakers()) < 1) std::this_thread::sleep_for(1ms);
  std::atomic<bool> ready{false}, answered{false};
  std::thread cv_waiter([&] { answered = cv.wait([&] { return ready.load(); }, std::nullopt).value_or(false); });
  while (parked(cv.wakers()) < 2) std::this_thread::sleep_for(1ms);
  ready = true;
  EXPECT_EQ(cv.notify_one(), 1u);
  cv_waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(parked(cv.wakers()), 1);  // the lock's waiter sleeps on
  lock->release(HoldMode::Write);
  lock_waiter.join();
  // This gives back the hold that the waiting thread acquired; the release above gave back the
  // first one.
  lock->release(HoldMode::Write);
}

TEST(Condvar, ThirtyThirdWaiterFindsTheTableFull) {
  ScratchDir dir;
  auto cv = make_condvar(dir);
  std::vector<std::uint32_t> slots;
  // Claims all 32 slots directly, which fills the table without needing 32 parked threads.
  for (int i = 0; i < 32; ++i) slots.push_back(*waker_claim(cv.wakers(), ~0ull));
  int calls = 0;
  // A full table is reported at once, even with no deadline, and only the check before the slot
  // has run.
  EXPECT_EQ(cv.wait([&] { return ++calls < 0; }, std::nullopt).error(), CondvarError::waker_full());
  EXPECT_EQ(calls, 1);
  for (auto s : slots) waker_free_slot(cv.wakers(), s);
}

// Threads playing ping-pong over one counter: every round is answered, none
// waits out its time.
TEST(Condvar, PingPongLosesNoNotify) {
  ScratchDir dir;
  auto cv = make_condvar(dir);
  std::atomic<std::uint64_t> turn{0};
  constexpr std::uint64_t kRounds = kSanitized ? 2'000 : 20'000;
  std::atomic<int> timeouts{0};
  auto player = [&](std::uint64_t me) {
    // Player 0 takes the even rounds and player 1 the odd ones: player 0 waits for turn 0 and
    // stores 1, which is what player 1 waits for.
    for (std::uint64_t r = me; r < kRounds; r += 2) {
      auto got = cv.wait([&] { return turn.load() == r; }, std::chrono::steady_clock::now() + 1s);
      if (got != true) timeouts.fetch_add(1);
      // Stored before the notify, so that the woken player's check finds its turn.
      turn.store(r + 1);
      cv.notify_all();
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(turn.load(), kRounds);
}
