#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stepped_child.hpp"
#include "test_support.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/coordination/blocking_semaphore.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

BlockingSemaphore make_semaphore(const std::string& path, std::uint32_t initial, std::uint32_t max_permits) {
  auto made = BlockingSemaphore::create_or_attach(path, initial, max_permits);
  if (!made) throw std::runtime_error("semaphore: " + made.error().debug());
  return std::move(*made);
}

std::uint64_t occupancy(const WakerTable& t) { return std::atomic_ref<std::uint64_t>(t.header().occupancy).load(); }

// The permits this process still counts as its own, given back, so that the handle's
// drop gives its slot back too: a slot kept stays recorded as ours while this process
// lives, and a later test whose slots file is mapped at that address would find a name
// of ours there a live holder.
void give_back_held(BlockingSemaphore& sem) {
  for (std::uint32_t held = sem.inner().held_here(); held > 0; --held) ASSERT_TRUE(sem.release_and_wake());
  EXPECT_EQ(sem.inner().held_here(), 0u);
}

}  // namespace

TEST(Semaphore, CellNames) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 1, 1);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"s.count.bin", "s.holders.bin", "s.waiters.bin", "s.waker.bin",
                                                     "s.wakeup.bin"}));

  // A path naming a directory: the cells beside it, the waker table inside it.
  ::mkdir(dir.file("d").c_str(), 0755);
  auto in_dir = make_semaphore(dir.file("d/"), 1, 1);
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"d", "d.count.bin", "d.holders.bin", "d.waiters.bin", "d.wakeup.bin", "s.count.bin",
                                      "s.holders.bin", "s.waiters.bin", "s.waker.bin", "s.wakeup.bin"}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("d/.waker.bin")));

  // No last component: refused before any file is made.
  for (const char* nameless : {"", "/", "..", "a/.."}) {
    auto refused = BlockingSemaphore::create_or_attach(nameless, 1, 1);
    ASSERT_FALSE(refused) << nameless;
    EXPECT_EQ(refused.error().debug(), "Semaphore(Atomic(IoError(InvalidInput)))");
  }
  EXPECT_FALSE(std::filesystem::exists(".waker.bin"));
  EXPECT_EQ(BlockingSemaphore::attach(dir.file("none"), 1).error().debug(), "Semaphore(Atomic(IoError(NotFound)))");
}

TEST(Semaphore, ErrorForms) {
  using E = BlockingSemaphoreError;
  EXPECT_EQ(E::of_semaphore(SemaphoreError::release_overflow()).debug(), "Semaphore(ReleaseOverflow)");
  EXPECT_EQ(E::of_semaphore(SemaphoreError::atomic(AttachError::layout_mismatch())).debug(),
            "Semaphore(Atomic(LayoutMismatch))");
  EXPECT_EQ(E::of_waker(WakerError::full()).debug(), "Waker(Full)");
  EXPECT_EQ(E::of_waker(WakerError::timeout()), E::timeout());
  EXPECT_EQ(SemaphoreError::would_block().debug(), "WouldBlock");
}

// Creators racing with different initial counts: one count file, the winner's.
TEST(Semaphore, CreatorsRace) {
  ScratchDir dir;
  SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> kids;
  for (std::uint32_t initial : {3u, 5u, 3u, 5u}) {
    kids.push_back(fork_child([&, initial] {
      while (go->load() == 0) {
      }
      auto sem = BlockingSemaphore::create_or_attach(dir.file("s"), initial, 5);
      return sem ? 0 : 1;
    }));
  }
  go->store(1);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  const auto count = make_semaphore(dir.file("s"), 1, 5).inner().available();
  EXPECT_TRUE(count == 3 || count == 5) << count;
}

// A creator that stopped after the count cell: the next one keeps that count
// and makes what is missing.
TEST(Semaphore, HalfMadeSemaphoreIsCompleted) {
  ScratchDir dir;
  ASSERT_TRUE(AtomicCell::create_or_attach(dir.file("s.count.bin"), 4, 2));
  auto sem = make_semaphore(dir.file("s"), 7, 7);
  EXPECT_EQ(sem.inner().available(), 2u);
  EXPECT_EQ(dir.entries().size(), 5u);
}

TEST(Semaphore, LimitsAndReleases) {
  ScratchDir dir;
  auto none = make_semaphore(dir.file("zero"), 0, 0);
  EXPECT_FALSE(none.inner().try_acquire());
  EXPECT_EQ(none.acquire_until(std::chrono::steady_clock::now()).error(), BlockingSemaphoreError::timeout());
  EXPECT_EQ(none.release_and_wake().error().debug(), "Semaphore(ReleaseOverflow)");
  EXPECT_EQ(none.inner().available(), 0u);

  auto two = make_semaphore(dir.file("two"), 2, 2);
  EXPECT_EQ(two.inner().release().error(), SemaphoreError::release_overflow());
  EXPECT_EQ(two.inner().available(), 2u);
  ASSERT_TRUE(two.inner().try_acquire());
  const auto seq = two.inner().wake_sequence();
  ASSERT_TRUE(two.release_and_wake());
  EXPECT_EQ(two.inner().wake_sequence(), seq);  // nobody announced: the sequence stays
  ASSERT_TRUE(two.inner().try_acquire());
  two.inner().announce_waiter();
  EXPECT_EQ(two.inner().release(), true);  // a waiter announced: the sequence steps
  EXPECT_EQ(two.inner().wake_sequence(), seq + 1);
  two.inner().withdraw_waiter();

  // Another process's smaller limit applies to its own give-backs only.
  auto narrow = BlockingSemaphore::attach(dir.file("two"), 1);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->inner().available(), 2u);
  ASSERT_TRUE(narrow->inner().try_acquire());
  EXPECT_EQ(narrow->release_and_wake().error().debug(), "Semaphore(ReleaseOverflow)");
  EXPECT_EQ(narrow->inner().available(), 1u);
}

TEST(Semaphore, TimedAcquireRunsOutAndLeavesNoTrace) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 0, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sem.acquire_until(start).error(), BlockingSemaphoreError::timeout());
  EXPECT_EQ(sem.acquire_until(start + 30ms).error(), BlockingSemaphoreError::timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(sem.inner().waiters(), 0u);
  EXPECT_EQ(occupancy(sem.wakers()), 0u);
}

TEST(Semaphore, ParkedWaitersAreWoken) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 0, 8);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      ASSERT_TRUE(sem.acquire_until(std::chrono::steady_clock::now() + 10s));
      taken.fetch_add(1);
    });
  }
  while (std::popcount(occupancy(sem.wakers())) < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sem.inner().waiters(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sem.release_and_wake());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), 4);
  EXPECT_EQ(sem.inner().available(), 0u);
  EXPECT_EQ(sem.inner().waiters(), 0u);
  give_back_held(sem);
}

TEST(Semaphore, ThirtyThirdWaiterFindsTheTableFull) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 0, 1);
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 32; ++i) slots.push_back(*waker_claim(sem.wakers(), ~0ull));
  EXPECT_EQ(sem.acquire_until(std::chrono::steady_clock::now() + 10s).error().debug(), "Waker(Full)");
  EXPECT_EQ(sem.inner().waiters(), 0u);
  for (auto s : slots) waker_free_slot(sem.wakers(), s);
}

// A spinning and a parked waiter: one release lets exactly one of them in.
TEST(Semaphore, OneReleaseServesOneOfTwoKindsOfWaiter) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 0, 2);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  auto asked = [&] { return stop.load(); };
  const Interrupt interrupt(asked);
  std::thread spinning([&] {
    if (sem.inner().acquire_backoff(interrupt)) taken.fetch_add(1);
  });
  std::thread parked([&] {
    if (sem.acquire_until(std::chrono::steady_clock::now() + 2s)) taken.fetch_add(1);
  });
  while (sem.inner().waiters() < 2) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sem.release_and_wake());
  while (taken.load() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(taken.load(), 1);
  ASSERT_TRUE(sem.release_and_wake());
  stop = true;
  spinning.join();
  parked.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(sem.inner().waiters(), 0u);
  give_back_held(sem);
}

// With a limit of 0, releases racing takes never create a permit.
TEST(Semaphore, NoPermitFromReleasesOverTheLimit) {
  ScratchDir dir;
  make_semaphore(dir.file("s"), 0, 0);
  SharedWithChildren<std::atomic<std::uint32_t>> wrong;
  std::vector<pid_t> kids;
  constexpr int kRounds = kSanitized ? 10'000 : 100'000;
  for (int p = 0; p < 4; ++p) {
    kids.push_back(fork_child([&, p] {
      auto sem = BlockingSemaphore::attach(dir.file("s"), 0);
      if (!sem) return 1;
      for (int i = 0; i < kRounds; ++i) {
        if (p % 2 == 0) {
          if (sem->release_and_wake()) wrong->fetch_add(1);
        } else if (sem->inner().try_acquire()) {
          wrong->fetch_add(1);
        }
        if (sem->inner().available() != 0) wrong->fetch_add(1);
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
  EXPECT_EQ(wrong->load(), 0u);
  EXPECT_EQ(make_semaphore(dir.file("s"), 0, 0).inner().available(), 0u);
}

// Threads of both waits around a gauge: never more than the limit inside.
TEST(Semaphore, GaugeNeverPassesTheLimit) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 3, 3);
  std::atomic<int> inside{0}, most{0};
  constexpr int kRounds = kSanitized ? 200 : 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((t + i) % 2) ASSERT_TRUE(sem.inner().acquire_backoff());
        else ASSERT_TRUE(sem.acquire_until(MonotonicTime::max()));
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        inside.fetch_sub(1);
        ASSERT_TRUE(sem.release_and_wake());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.inner().available(), 3u);
  EXPECT_EQ(sem.inner().waiters(), 0u);
}

TEST(Semaphore, ObservationKinds) {
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 1, 1);
  observation_ring_register(sem.observed().ring);
  ASSERT_TRUE(sem.inner().acquire_backoff());  // 1
  EXPECT_FALSE(sem.inner().try_acquire());          // 3 contended
  ASSERT_TRUE(sem.release_and_wake());              // 2
  EXPECT_FALSE(sem.inner().release());              // 2 contended
  ASSERT_TRUE(sem.inner().try_acquire());           // 3
  // The giver releases only once the acquirer has announced itself waiting, so
  // the acquire below meets an empty count however the threads are scheduled.
  std::thread giver([&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (sem.inner().waiters() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(sem.release_and_wake());
  });
  ASSERT_TRUE(sem.inner().acquire_backoff());  // 1 contended
  giver.join();
  struct Want {
    std::uint16_t kind, flags;
    bool operator==(const Want&) const = default;
  };
  auto take = [&] {
    auto got = observation_ring_take(sem.observed().ring);
    return got ? Want{got->op_kind, got->flags} : Want{0, 0};
  };
  for (const Want w : {Want{1, 0}, Want{3, kObservedContended}, Want{2, 0}, Want{2, kObservedContended}, Want{3, 0}}) {
    const Want got = take();
    EXPECT_EQ(got.kind, w.kind);
    EXPECT_EQ(got.flags, w.flags);
  }
  // The giver records its release after the count moved, so the acquire it let
  // through may record first.
  const Want last[2] = {take(), take()};
  const Want release{2, 0}, acquire{1, kObservedContended};
  EXPECT_TRUE((last[0] == release && last[1] == acquire) || (last[0] == acquire && last[1] == release))
      << last[0].kind << "/" << last[0].flags << " then " << last[1].kind << "/" << last[1].flags;
  EXPECT_FALSE(observation_ring_take(sem.observed().ring));
  give_back_held(sem);
}

namespace {

// A process that takes `permits` permits of the semaphore at `path` (then runs
// `after`) and waits to be killed. Answers its pid once it holds them.
pid_t permit_holder(const std::string& path, SharedWithChildren<std::atomic<int>>& ready, int permits,
                    const std::function<void(BlockingSemaphore&)>& after = {}) {
  static std::optional<BlockingSemaphore> sem;  // the child's, kept while it waits
  return fork_holder(ready, [&] {
    auto made = BlockingSemaphore::create_or_attach(path, 0, 100);
    if (!made) return 1;
    sem.emplace(std::move(*made));
    for (int i = 0; i < permits; ++i) {
      if (!sem->try_acquire()) return 2;
    }
    if (after) after(*sem);
    return 0;
  });
}

}  // namespace

// Permits a killed process held come back to the survivors once their wait has gone
// on, through the parked wait, the polling one and a refused attempt alike; a killed
// child not yet reaped (a zombie) counts as gone.
TEST(Semaphore, PermitsOfKilledProcessesComeBack) {
  if (kSanitized) GTEST_SKIP() << "forks and kills";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 3, 3);
  SharedWithChildren<std::atomic<int>> ready;
  const pid_t holder = permit_holder(dir.file("s"), ready, 3);
  ASSERT_EQ(ready->load(), 1);
  EXPECT_EQ(sem.inner().available(), 0u);
  ::kill(holder, SIGKILL);
  ASSERT_TRUE(sem.acquire_until(std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(sem.acquire());
  ASSERT_TRUE(sem.try_acquire());
  EXPECT_EQ(sem.inner().held_here(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sem.release_and_wake());
  EXPECT_EQ(sem.inner().available(), 3u);
  EXPECT_EQ(wait_child(holder), -1);

  // Killed with its last move named in the count but not followed in its ledger
  // (a process's own moves are followed only when another's replaces them), and
  // again once another process followed it: each permit comes back once.
  for (bool followed : {false, true}) {
    const pid_t taker = permit_holder(dir.file("s"), ready, 1);
    ASSERT_EQ(ready->load(), 1);
    EXPECT_EQ(sem.inner().available(), 2u);
    if (followed) {
      ASSERT_TRUE(sem.try_acquire());
      ASSERT_TRUE(sem.release_and_wake());
    }
    ::kill(taker, SIGKILL);
    EXPECT_EQ(wait_child(taker), -1);
    EXPECT_EQ(sem.inner().reclaim(), 1u);
    EXPECT_EQ(sem.inner().reclaim(), 0u);
    EXPECT_EQ(sem.inner().available(), 3u);
  }
}

// A holder killed with its permits whose name is this process's very own (a dead
// predecessor that bore our pid and started in our clock tick leaves just that): no
// handle of ours holds its slot, so its permits come back at once, and once only when
// two threads of ours take them back together; our own slot stays ours.
TEST(Semaphore, PermitsOfADeadHolderBearingOurNameComeBackOnce) {
  if (kSanitized) GTEST_SKIP() << "forks and kills";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 3, 3);
  SharedWithChildren<std::atomic<int>> ready;
  const pid_t holder = permit_holder(dir.file("s"), ready, 2);
  ASSERT_EQ(ready->load(), 1);
  ASSERT_TRUE(sem.try_acquire());  // our own slot, holding one
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), -1);
  int renamed = 0;
  for (HolderSlot& s : sem.inner().slots()->in_use()) {
    if (s.pid() != holder) continue;
    slot_start(s).store(this_process_start());
    s.owner.store(this_process_name());
    ++renamed;
  }
  ASSERT_EQ(renamed, 1);
  EXPECT_EQ(sem.inner().available(), 0u);
  std::atomic<std::uint32_t> back{0};
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < 2; ++t) takers.emplace_back([&] { back += sem.inner().reclaim(); });
  }
  EXPECT_EQ(back.load(), 2u);
  EXPECT_EQ(sem.inner().reclaim(), 0u);
  EXPECT_EQ(sem.inner().available(), 2u);
  EXPECT_EQ(sem.inner().held_here(), 1u);
  ASSERT_TRUE(sem.release_and_wake());
  EXPECT_EQ(sem.inner().available(), 3u);
}

// Takes and gives grow the move their process named until a field of it is full (127
// permits moved one way, 255 changes), then name a fresh one: across those edges the
// ledger keeps the count, for the process itself and for a survivor that takes back
// what it held once it was killed.
TEST(Semaphore, MovesPastTheirFieldsStayCounted) {
  if (kSanitized) GTEST_SKIP() << "forks and kills";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 200, 200);
  // Ends holding `keep` permits.
  auto churn = [](BlockingSemaphore& s, std::uint32_t keep) {
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(s.try_acquire());  // past 127 taken in one move
    ASSERT_EQ(s.inner().held_here(), 130u);
    if (keep == 130) return;
    for (int i = 0; i < 130; ++i) ASSERT_TRUE(s.release_and_wake());  // and past 127 given
    ASSERT_EQ(s.inner().held_here(), 0u);
    for (int i = 0; i < 300; ++i) {  // past 255 changes
      ASSERT_TRUE(s.try_acquire());
      ASSERT_TRUE(s.release_and_wake());
    }
    for (std::uint32_t i = 0; i < keep; ++i) ASSERT_TRUE(s.try_acquire());
  };
  churn(sem, 5);
  EXPECT_EQ(sem.inner().held_here(), 5u);
  EXPECT_EQ(sem.inner().available(), 195u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sem.release_and_wake());
  EXPECT_EQ(sem.inner().held_here(), 0u);
  // No permit on the ledger: a give-back goes to the count alone (up to the limit).
  ASSERT_TRUE(sem.try_acquire());
  ASSERT_TRUE(sem.release_and_wake());
  EXPECT_EQ(sem.release_and_wake().error().debug(), "Semaphore(ReleaseOverflow)");
  EXPECT_EQ(sem.inner().available(), 200u);

  for (std::uint32_t keep : {130u, 5u}) {
    SharedWithChildren<std::atomic<int>> ready;
    static std::optional<BlockingSemaphore> held;  // the child's, kept while it waits
    const pid_t holder = fork_holder(ready, [&] {
      held.emplace(make_semaphore(dir.file("s"), 200, 200));
      churn(*held, keep);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(ready->load(), 1) << keep;
    EXPECT_EQ(sem.inner().available(), 200u - keep);
    ::kill(holder, SIGKILL);
    EXPECT_EQ(wait_child(holder), -1);
    EXPECT_EQ(sem.inner().reclaim(), keep);
    EXPECT_EQ(sem.inner().reclaim(), 0u);
    EXPECT_EQ(sem.inner().available(), 200u);
  }
}

namespace {
std::atomic<int> g_follow_stage{0};
std::atomic<std::thread::id> g_stalled_follower{};

// A thread whose try_acquire on `s` stops inside its first follow of another's
// move, until go_on(); the test churns moves meanwhile.
class StalledFollower {
 public:
  explicit StalledFollower(BlockingSemaphore& s) {
    g_follow_stage = 0;
    SharedSemaphore::follow_pause_for_tests = [] {
      if (std::this_thread::get_id() != g_stalled_follower.load()) return;
      g_stalled_follower = std::thread::id{};  // once
      g_follow_stage = 1;
      while (g_follow_stage.load() != 2) std::this_thread::sleep_for(1ms);
    };
    taker_ = std::thread([&s] {
      g_stalled_follower = std::this_thread::get_id();
      EXPECT_TRUE(s.try_acquire());
    });
  }
  ~StalledFollower() {
    if (taker_.joinable()) go_on();
  }
  // Whether it stopped there within 30 s.
  bool stalled() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (g_follow_stage.load() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return g_follow_stage.load() == 1;
  }
  void go_on() {
    g_follow_stage = 2;
    taker_.join();
    SharedSemaphore::follow_pause_for_tests = nullptr;
  }

 private:
  std::thread taker_;
};
}  // namespace

// A follower that read a move and stalled while the move's slot named 128 more (move
// numbers wrap there) must not follow it again once it runs: its ledger would count a
// permit its process never took, and a take-back after that process ended would give
// one permit back twice (a third permit on a semaphore of two). Each handle takes a
// slot of its own, so three handles in one process stand for three processes.
TEST(Semaphore, StalledFollowerNeverCountsAMoveTwice) {
  ScratchDir dir;
  auto a = make_semaphore(dir.file("s"), 2, 100);
  auto b = make_semaphore(dir.file("s"), 2, 100);
  auto c = make_semaphore(dir.file("s"), 2, 100);
  for (BlockingSemaphore* s : {&a, &b, &c}) {  // each takes its slot
    ASSERT_TRUE(s->try_acquire());
    ASSERT_TRUE(s->release_and_wake());
  }
  ASSERT_TRUE(a.try_acquire());  // a's move named, one permit taken

  // b's take replaces a's move, so it follows it first: it stalls there.
  StalledFollower follower(b);
  ASSERT_TRUE(follower.stalled());

  // a gives its permit back, then takes and gives one 127 times more, each time after
  // c, so each names a new move: its ledger comes back to the number before the one
  // the stalled follower holds.
  EXPECT_TRUE(a.release_and_wake());
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(c.try_acquire());
    ASSERT_TRUE(c.release_and_wake());
    if (i == 127) break;
    ASSERT_TRUE(a.try_acquire());
    ASSERT_TRUE(a.release_and_wake());
  }
  follower.go_on();

  EXPECT_EQ(a.inner().held_here(), 0u);
  EXPECT_EQ(b.inner().held_here(), 1u);
  EXPECT_EQ(c.inner().held_here(), 0u);
  EXPECT_EQ(a.inner().available(), 1u);
  ASSERT_TRUE(b.release_and_wake());
  EXPECT_EQ(a.inner().available(), 2u);
}

// The same stall with the churning slot a real process's, killed afterwards: what it
// held comes back once, and the semaphore of two has two permits, not three.
TEST(Semaphore, StalledFollowerLeavesAKilledProcessNothingToGiveTwice) {
  if (kSanitized) GTEST_SKIP() << "forks and kills";
  ScratchDir dir;
  auto b = make_semaphore(dir.file("s"), 2, 100);
  ASSERT_TRUE(b.try_acquire());
  ASSERT_TRUE(b.release_and_wake());
  SharedWithChildren<std::atomic<int>> child_stage;  // 1: its move named; 2: told to churn; 3: churned
  const pid_t child = fork_child([&]() -> int {
    static std::optional<BlockingSemaphore> a, c;  // two slots of the child's
    a.emplace(make_semaphore(dir.file("s"), 2, 100));
    c.emplace(make_semaphore(dir.file("s"), 2, 100));
    for (auto* s : {&*a, &*c}) {
      if (!s->try_acquire() || !s->release_and_wake()) return 1;
    }
    if (!a->try_acquire()) return 2;
    child_stage->store(1);
    while (child_stage->load() != 2) std::this_thread::sleep_for(1ms);
    if (!a->release_and_wake()) return 3;
    for (int i = 0; i < 128; ++i) {
      if (!c->try_acquire() || !c->release_and_wake()) return 4;
      if (i == 127) break;
      if (!a->try_acquire() || !a->release_and_wake()) return 5;
    }
    child_stage->store(3);
    for (;;) ::pause();
  });
  auto wait_for = [&](int stage) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (child_stage->load() != stage && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return child_stage->load() == stage;
  };
  ASSERT_TRUE(wait_for(1));

  StalledFollower follower(b);
  const bool stalled = follower.stalled();
  child_stage->store(2);
  const bool churned = wait_for(3);
  follower.go_on();
  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_child(child), -1);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(churned);

  EXPECT_EQ(b.inner().reclaim(), 0u);  // the child held nothing
  EXPECT_EQ(b.inner().available(), 1u);
  ASSERT_TRUE(b.release_and_wake());
  EXPECT_EQ(b.inner().available(), 2u);
}

// A look at a slot judges the holder its owner word names whole (pid and the low half
// of its start): a slot freed and taken again between a look's loads, with the new
// taker's start word not stored yet, pairs a live taker's pid with the start word of
// the holder before it, and must not read as ended (its permits would be taken back
// while it holds them, and come back twice). Only an owner word without a start is
// judged by the slot's start word.
TEST(Semaphore, SlotJudgedByTheOwnerItNames) {
  ScratchDir dir;
  auto slots = ProcessSlots::create_or_attach(dir.file("h"), [](HolderSlot&) { return true; });
  ASSERT_TRUE(slots);
  HolderSlot* s = slots->own([](HolderSlot&) {}, [] {});
  ASSERT_NE(s, nullptr);
  const std::uint64_t me = this_process_name(), start = this_process_start();
  ASSERT_NE(start, 0u);
  EXPECT_EQ(s->owner.load(), me);
  EXPECT_FALSE(ProcessSlots::holder_ended(*s));
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, 1, me, start + 1));  // the start word of the holder before
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, 1, me, 0));          // a claim's: the start word cleared
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, kHolderTaking, me, 0));
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, kHolderFree, me, start + 1));
  // Named by another start, or by a pid alone with another start word: a pid reused.
  EXPECT_TRUE(ProcessSlots::holder_ended(*s, 1, process_name(this_process_id(), start + 1), start));
  EXPECT_TRUE(ProcessSlots::holder_ended(*s, 1, process_name(this_process_id(), 0), start + 1));
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, 1, process_name(this_process_id(), 0), start));
  EXPECT_FALSE(ProcessSlots::holder_ended(*s, 1, 0, start + 1));  // nobody named
}

// A stopped holder lives: its permit stays out, the wait runs to its deadline.
TEST(Semaphore, StoppedHolderKeepsItsPermit) {
  if (kSanitized) GTEST_SKIP() << "forks and stops";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 1, 1);
  SharedWithChildren<std::atomic<int>> ready;
  const pid_t holder = permit_holder(dir.file("s"), ready, 1, [](BlockingSemaphore& s) {
    static BlockingSemaphore* held;
    held = &s;
    ::signal(SIGTERM, [](int) { ::_exit(held->release_and_wake() ? 0 : 3); });
  });
  ::kill(holder, SIGSTOP);
  EXPECT_EQ(sem.acquire_until(std::chrono::steady_clock::now() + 100ms).error(), BlockingSemaphoreError::timeout());
  EXPECT_EQ(sem.inner().reclaim(), 0u);
  ::kill(holder, SIGTERM);
  ::kill(holder, SIGCONT);
  ASSERT_TRUE(sem.acquire_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(wait_child(holder), 0);
  ASSERT_TRUE(sem.release_and_wake());
}

// A handle that goes gives its slot back when its process holds nothing there, judged
// with its last move counted: a give named after a take that another process followed
// leaves the ledger at one permit until that give is followed too, and a slot judged by
// the ledger alone stayed taken for as long as its process lived (128 such handles, and
// no process found a slot to count its permits in). One held when the handle goes keeps
// the slot, to come back once the process ends. Each handle takes a slot of its own, so
// two handles in one process stand for two processes.
TEST(Semaphore, DroppedHandleGivesBackItsSlotByItsLastMove) {
  ScratchDir dir;
  auto other = make_semaphore(dir.file("s"), 2, 2);
  ASSERT_TRUE(other.try_acquire());
  ASSERT_TRUE(other.release_and_wake());
  const auto& slots = *other.inner().slots();
  for (bool keep_one : {false, true}) {
    std::optional<BlockingSemaphore> going(make_semaphore(dir.file("s"), 2, 2));
    ASSERT_TRUE(going->try_acquire());      // its move names one permit taken
    ASSERT_TRUE(other.try_acquire());       // followed into its ledger, and replaced
    ASSERT_TRUE(going->release_and_wake());  // a move of its own gives it back
    if (keep_one) {
      ASSERT_TRUE(going->try_acquire());
    }
    ASSERT_EQ(going->inner().held_here(), keep_one ? 1u : 0u);
    const std::uint32_t index = going->inner().slots()->own_number() - 1;
    const HolderSlot* kept = &going->inner().slots()->at(index);
    going.reset();
    EXPECT_EQ(slots.at(index).value.load() == kHolderFree, !keep_one) << keep_one;
    // The slot kept is ours until this process ends: end it here, so that no later
    // test whose slots file is mapped at that address finds a claim of ours in it.
    if (keep_one) own_claim_dropped(kept);
    ASSERT_TRUE(other.release_and_wake());
    EXPECT_EQ(other.inner().available(), keep_one ? 1u : 2u);
  }
}

namespace {

// The words of a semaphore's files a take-back changes, mapped by the test: the count
// and the waiters cells and the slots in use, read as one state and put back as one.
class SemaphoreWords {
 public:
  explicit SemaphoreWords(const std::string& path)
      : count_(map(path + ".count.bin")), waiters_(map(path + ".waiters.bin")), holders_(map(path + ".holders.bin")) {}
  ~SemaphoreWords() {
    for (std::byte* m : {count_, waiters_, holders_}) ::munmap(m, kLength);
  }
  std::string read() const {
    std::string state(reinterpret_cast<const char*>(count_ + 8), 8);
    state.append(reinterpret_cast<const char*>(waiters_ + 8), 8);
    return state.append(reinterpret_cast<const char*>(holders_ + 64), 64 * in_use());
  }
  void put(const std::string& state) const {
    std::memcpy(count_ + 8, state.data(), 8);
    std::memcpy(waiters_ + 8, state.data() + 8, 8);
    std::memcpy(holders_ + 64, state.data() + 16, state.size() - 16);
  }

 private:
  static constexpr std::size_t kLength = 64 + 64 * kProcessSlotCount;
  static std::byte* map(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    void* m = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) throw std::runtime_error("mapping " + file);
    return static_cast<std::byte*>(m);
  }
  std::uint32_t in_use() const {
    const std::uint32_t water = std::atomic_ref(*reinterpret_cast<std::uint32_t*>(holders_ + 12)).load();
    return std::min(water, kProcessSlotCount);
  }

  std::byte* count_;
  std::byte* waiters_;
  std::byte* holders_;
};

}  // namespace

// A survivor that takes back what a killed process left (a permit and a waiter) is killed
// in turn at every instruction of its claim, and at every write before it: whoever comes
// next gives the permit back once and frees the slot. One killed between the two stores of
// the slot's release left it held by nobody, for good. The survivor runs once, stepped;
// each state of the files it leaves on the way is then put back in turn, for the next
// survivor to find.
TEST(Semaphore, TakeBackKilledAnywhereIsMadeOnce) {
  if (kSanitized) GTEST_SKIP() << "forks, traces and kills";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 2, 2);
  sem.inner().announce_waiter();  // a live waiter of ours, which stays counted
  SharedWithChildren<std::atomic<int>> ready;
  const pid_t dead = permit_holder(dir.file("s"), ready, 1, [](BlockingSemaphore& s) { s.inner().announce_waiter(); });
  ASSERT_EQ(ready->load(), 1);
  ::kill(dead, SIGKILL);
  EXPECT_EQ(wait_child(dead), -1);
  ASSERT_EQ(sem.inner().available(), 1u);
  ASSERT_EQ(sem.inner().waiters(), 2u);

  HolderSlot* left = nullptr;
  for (HolderSlot& s : sem.inner().slots()->in_use()) {
    if (s.pid() == dead) left = &s;
  }
  ASSERT_NE(left, nullptr);
  const std::byte* reserved = left->reserved;  // its start, its ledger and its waiter ledger
  const SemaphoreWords words(dir.file("s"));
  std::vector<std::string> states;
  std::set<std::string> seen;
  {
    SteppedChild survivor([&] { sem.inner().reclaim(); });
    if (!survivor.traced()) GTEST_SKIP() << "tracing refused here";
    // Up to its claim the survivor looks, and writes only the words watched; from the
    // claim on, every instruction.
    for (;;) {
      if (std::string now = words.read(); seen.insert(now).second) states.push_back(std::move(now));
      const bool claimed = left->pid() == survivor.pid();
      if (claimed ? !survivor.step()
                  : !survivor.run_until_written({&left->owner, reserved, reserved + 8, reserved + 16})) {
        break;
      }
    }
    EXPECT_EQ(sem.inner().available(), 2u);  // it ran to its end
    EXPECT_EQ(sem.inner().waiters(), 1u);
  }  // killed and reaped: ended, like the survivor it stands for
  ASSERT_GT(states.size(), 4u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    words.put(states[i]);
    sem.inner().reclaim();
    EXPECT_EQ(sem.inner().available(), 2u) << "killed at state " << i << " of " << states.size();
    EXPECT_EQ(left->value.load(), kHolderFree) << "killed at state " << i << " of " << states.size();
  }
  sem.inner().withdraw_waiter();
  EXPECT_EQ(sem.inner().waiters(), 0u);
}

// A process killed at any instruction of its handle's drop leaves its slot to be freed by
// the next survivor that looks: one killed between the two stores of the slot's release
// left it held by nobody, for good (each such death one of the 128 slots fewer).
TEST(Semaphore, DropKilledAnywhereLeavesItsSlotFree) {
  if (kSanitized) GTEST_SKIP() << "forks, traces and kills";
  ScratchDir dir;
  auto sem = make_semaphore(dir.file("s"), 2, 2);
  const SemaphoreWords words(dir.file("s"));
  constexpr int kMarker = 1 << 30;  // the fd (none) of a close the child makes just before its drop
  SteppedChild going([&] {
    auto own = make_semaphore(dir.file("s"), 2, 2);
    if (own.try_acquire()) (void)own.release_and_wake();
    ::close(kMarker);
  });
  if (!going.traced()) GTEST_SKIP() << "tracing refused here";
  ASSERT_TRUE(going.run_past_syscall(SYS_close, kMarker));
  HolderSlot* slot = nullptr;
  for (HolderSlot& s : sem.inner().slots()->in_use()) {
    if (s.pid() == going.pid()) slot = &s;
  }
  ASSERT_NE(slot, nullptr);
  std::vector<std::string> states;
  std::set<std::string> seen;
  do {
    if (std::string now = words.read(); seen.insert(now).second) states.push_back(std::move(now));
  } while (going.step());
  EXPECT_EQ(slot->value.load(), kHolderFree);  // it ran to its end
  going.kill();
  ASSERT_GT(states.size(), 1u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    words.put(states[i]);
    sem.inner().reclaim();
    EXPECT_EQ(slot->value.load(), kHolderFree) << "killed at state " << i << " of " << states.size();
    EXPECT_EQ(sem.inner().available(), 2u) << "killed at state " << i << " of " << states.size();
  }
}
