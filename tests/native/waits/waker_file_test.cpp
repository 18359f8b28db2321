// The file-backed waker table: attach checks, parks and wakes across
// processes, and the reclaim of slots whose waiter's process died.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "test_support.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"
#include "vrel/waits/cross_process_waker.hpp"
#include "waker_stress.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

std::string table_bytes(std::size_t len, std::uint32_t capacity) {
  std::string bytes(len, '\0');
  std::memcpy(bytes.data(), &kWakerMagic, 8);
  std::memcpy(bytes.data() + 8, &capacity, 4);
  return bytes;
}

std::uint64_t occupancy(const WakerTable& t) { return std::atomic_ref<std::uint64_t>(t.header().occupancy).load(); }

// Leaves slot i as a waiter of process `pid` that stopped in `state` leaves it: its
// start written or not (0), its occupancy bit set or not.
void plant(const WakerTable& t, std::uint32_t i, std::uint32_t state, std::int32_t pid, std::uint64_t start,
           bool occupied) {
  WakerSlot& s = t.slot(i);
  std::atomic_ref<std::int32_t>(s.pid).store(pid);
  std::atomic_ref<std::uint64_t>(s.start).store(start);
  std::atomic_ref<std::uint64_t>(s.key).store(1);
  std::atomic_ref<std::uint32_t>(s.state).store(state);
  if (occupied) std::atomic_ref<std::uint64_t>(t.header().occupancy).fetch_or(std::uint64_t{1} << i);
}

// Blocks a child until the parent writes one byte.
struct Gate {
  int fds[2];
  Gate() { EXPECT_EQ(::pipe(fds), 0); }
  ~Gate() { ::close(fds[0]); ::close(fds[1]); }
  void open() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  bool wait() { char c; return ::read(fds[0], &c, 1) == 1; }
};

// A child that attaches to the table at `path`, claims `slots` slots (slot 0 first),
// opens `claimed`, runs `then` on its table and slot 0, and stays until killed.
pid_t fork_claimer(const std::string& path, std::uint32_t slots, Gate& claimed,
                   const std::function<void(WakerTable&)>& then = [](WakerTable&) {}) {
  return fork_child([&] {
    auto mine = open_waker(path);
    if (!mine) return 2;
    for (std::uint32_t i = 0; i < slots; ++i) {
      auto slot = waker_claim(*mine, 1);
      if (!slot || *slot != i) return 3;
    }
    claimed.open();
    then(*mine);
    ::pause();  // parked for ever, as far as the table can tell
    return 0;
  });
}

}  // namespace

TEST(WakerFile, CreateAttachAndOpenChecks) {
  ScratchDir dir;
  const std::string path = dir.file("t.waker.bin");
  {
    auto t = create_or_attach_waker(path);
    ASSERT_TRUE(t) << t.error().debug();
    EXPECT_TRUE(t->file_backed());
    EXPECT_EQ(t->capacity(), 32u);
    EXPECT_EQ(file_size(path), 2112u);
  }
  // The file and its slots outlive every handle: here a child's, whose claim is no
  // record of this process's (which holds its claims by address, and a later
  // mapping may land where this one was).
  EXPECT_EQ(wait_child(fork_child([&] {
              auto mine = open_waker(path);
              return mine && waker_claim(*mine, 1) ? 0 : 2;
            }),
                       30s),
            0);
  auto again = open_waker(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::atomic_ref<std::uint32_t>(again->slot(0).state).load(), kSlotParked);

  struct Case { const char* name; std::string bytes; bool create_attaches; };
  const Case cases[] = {
      {"short", table_bytes(2111, 32), false},
      {"sixteen", table_bytes(2112, 16), false},
      {"larger", table_bytes(4096, 32), true},
  };
  for (const Case& c : cases) {
    const std::string p = dir.file(c.name);
    write_file(p, c.bytes);
    auto opened = open_waker(p);
    auto made = create_or_attach_waker(p);
    EXPECT_EQ(made.has_value(), c.create_attaches) << c.name;
    if (c.create_attaches) {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_EQ(opened->capacity(), 32u);
    } else {
      EXPECT_EQ(opened.error(), WakerError::layout_mismatch()) << c.name;
      EXPECT_EQ(made.error(), WakerError::layout_mismatch()) << c.name;
    }
  }
  EXPECT_EQ(open_waker(dir.file("missing")).error(), WakerError::io(IoErrorKind::NotFound));
}

TEST(WakerFile, ParkInOneProcessWakeFromAnother) {
  ScratchDir dir;
  const std::string path = dir.file("w");
  auto t = create_or_attach_waker(path);
  ASSERT_TRUE(t);
  SharedWithChildren<std::atomic<std::uint64_t>> seq;
  SharedWithChildren<std::atomic<std::uint32_t>> ready;

  pid_t child = fork_child([&] {
    auto mine = open_waker(path);
    if (!mine) return 2;
    auto r = waker_wait(*mine, [&] { return ready->load() != 0; }, [&] { return seq->load(); }, std::nullopt,
                        WaitStyle::timed());
    return r ? 0 : 3;
  });
  // Wait until the child is parked, then make its condition true and wake it.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (occupancy(*t) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_NE(occupancy(*t), 0u);
  ready->store(1);
  EXPECT_EQ(waker_wake_up_to(*t, seq->fetch_add(1) + 1), 1u);
  EXPECT_EQ(wait_child(child, 30s), 0);
  EXPECT_EQ(occupancy(*t), 0u);
}

TEST(WakerFile, ThirtyThirdWaiterIsFullUntilTheHolderDies) {
  ScratchDir dir;
  const std::string path = dir.file("w");
  auto t = create_or_attach_waker(path);
  ASSERT_TRUE(t);
  Gate claimed;
  pid_t holder = fork_claimer(path, 32, claimed);
  ASSERT_TRUE(claimed.wait());

  // A live holder keeps its slots.
  auto full = waker_claim(*t, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), WakerError::full());
  EXPECT_EQ(waker_wait(*t, [] { return false; }, [] { return 0; }, std::nullopt, WaitStyle::timed()).error(),
            WakerError::full());

  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder, 30s), -1);

  // Its slots come back, one per waiter that finds the table full.
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 32; ++i) {
    auto slot = waker_claim(*t, 7);
    ASSERT_TRUE(slot) << i;
    EXPECT_EQ(t->slot(*slot).pid, static_cast<std::int32_t>(::getpid()));
    taken.push_back(*slot);
  }
  EXPECT_EQ(waker_claim(*t, 7).error(), WakerError::full());
  for (std::uint32_t s : taken) waker_free_slot(*t, s);
  EXPECT_EQ(occupancy(*t), 0u);
  // A timed wait on the table now simply times out.
  EXPECT_EQ(waker_wait(*t, [] { return false; }, [] { return 0; }, std::chrono::steady_clock::now() + 2ms,
                       WaitStyle::timed())
                .error(),
            WakerError::timeout());
}

// A waiter killed in its park keeps its slot parked. A wake passes over it to the
// live waiter behind, frees the slot and counts nobody for it, however recently it
// parked; a waiter of another process that is alive but not asleep is asked about,
// and woken.
TEST(WakerFile, WakesPassOverTheSlotsOfEndedWaiters) {
  struct Case {
    const char* name;
    bool sleeps;   // parks on the futex, else only claims its slot
    bool settles;  // the wake comes after kWakerRunningGrace, not at once
    bool killed;
  };
  const Case cases[] = {
      {"killed in its sleep", true, false, true},
      {"killed before it slept", false, true, true},
      {"killed just after it parked", false, false, true},
      {"alive, not asleep", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("w");
    auto t = create_or_attach_waker(path);
    ASSERT_TRUE(t);
    Gate claimed;
    pid_t child = fork_claimer(path, 1, claimed, [&](WakerTable& mine) {
      if (c.sleeps) (void)waker_park(mine, 0, std::nullopt, calibrated_park_spin(true));
    });
    ASSERT_TRUE(claimed.wait());
    if (c.sleeps) {
      (void)quenlor::testing::wait_for_child(
          child, [&] { return std::atomic_ref<std::uint32_t>(t->slot(0).sleeping).load() != 0; });
    } else if (c.settles) {
      std::this_thread::sleep_for(kWakerRunningGrace + 20ms);  // no longer just parked
    }
    if (c.killed) {
      ::kill(child, SIGKILL);
      EXPECT_EQ(wait_child(child, 30s), -1);
    }

    std::atomic<std::uint64_t> seq{0};
    std::atomic<bool> ready{false};
    std::thread live([&] {
      EXPECT_TRUE(waker_wait(*t, [&] { return ready.load(); }, [&] { return seq.load(); },
                             std::chrono::steady_clock::now() + 60s, WaitStyle::timed()));
    });
    auto until = std::chrono::steady_clock::now() + 30s;
    while (occupancy(*t) != 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(occupancy(*t), 3u);
    ready.store(true);
    EXPECT_TRUE(waker_wake_one(*t, seq.fetch_add(1) + 1));
    if (c.killed) {
      live.join();  // the wake reached it
      EXPECT_EQ(occupancy(*t), 0u);
      EXPECT_EQ(std::atomic_ref<std::uint32_t>(t->slot(0).state).load(), kSlotFree);
      EXPECT_EQ(waker_wake_up_to(*t, seq.fetch_add(1) + 1), 0u);
    } else {
      // The child's slot, lowest, took that wake; the next reaches the thread.
      EXPECT_EQ(std::atomic_ref<std::uint32_t>(t->slot(0).state).load(), kSlotWoken);
      EXPECT_EQ(waker_wake_up_to(*t, seq.fetch_add(1) + 1), 1u);
      live.join();
      ::kill(child, SIGKILL);
      EXPECT_EQ(wait_child(child, 30s), -1);
    }
  }
}

// Slots parked under this process's very name that no thread of ours parked in, as a
// dead predecessor that bore our pid and started in our clock tick leaves them (with
// its start written, or none): a wake passes over them to the thread of ours that does
// wait, and frees them; and once every slot is so held, a claim takes one back at once,
// while the slot a thread of ours holds is never taken from it.
TEST(WakerFile, SlotsParkedUnderOurOwnNameByNoThreadOfOursAreADeadOnes) {
  ScratchDir dir;
  auto t = create_or_attach_waker(dir.file("w"));
  ASSERT_TRUE(t);
  const std::int32_t self = ::getpid();
  plant(*t, 0, kSlotParked, self, this_process_start(), true);
  plant(*t, 1, kSlotParked, self, 0, true);
  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> ready{false};
  std::thread live([&] {
    EXPECT_TRUE(waker_wait(*t, [&] { return ready.load(); }, [&] { return seq.load(); },
                           std::chrono::steady_clock::now() + 60s, WaitStyle::timed()));
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (occupancy(*t) != 7 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(occupancy(*t), 7u);
  ready.store(true);
  EXPECT_TRUE(waker_wake_one(*t, seq.fetch_add(1) + 1));
  live.join();  // the wake reached it
  EXPECT_EQ(occupancy(*t), 0u);
  EXPECT_EQ(waker_wake_up_to(*t, seq.fetch_add(1) + 1), 0u);

  auto mine = waker_claim(*t, 5);  // a slot a thread of ours holds
  ASSERT_EQ(mine, 0u);
  // And one a thread of ours has claimed and not yet parked in.
  own_claim_taking(&t->slot(1));
  plant(*t, 1, kSlotClaimed, self, 0, false);
  // The rest dead namesakes' wherever they stopped: claimed or parked.
  for (std::uint32_t i = 2; i < kWakerFileSlots; ++i) plant(*t, i, i % 2 ? kSlotClaimed : kSlotParked, self, 0, i % 2 == 0);
  std::vector<std::uint32_t> taken;
  std::thread([&] {
    for (auto slot = waker_claim(*t, 7); slot; slot = waker_claim(*t, 7)) taken.push_back(*slot);
  }).join();
  EXPECT_EQ(taken.size(), kWakerFileSlots - 2u);
  EXPECT_EQ(std::ranges::count_if(taken, [](std::uint32_t i) { return i < 2; }), 0);
  for (std::uint32_t i : taken) waker_free_slot(*t, i);
  waker_free_slot(*t, 1);
  waker_free_slot(*t, *mine);
}

// A waiter killed anywhere between its claim and its free leaves its name in its slot:
// claimed with its start not yet written or written, parked before its occupancy bit
// was set, woken, or on its way to free it (its start cleared, its bit cleared or
// not). While its process lives, stopped there, the table keeps every one of them; once
// it has ended, waiters that find the table full take every one back.
TEST(WakerFile, SlotsOfAWaiterStoppedAnywhereInItsClaimAreTakenBackOnceItEnds) {
  struct Step {
    std::uint32_t state;
    bool start_written;
    bool occupied;
  };
  const Step steps[] = {
      {kSlotClaimed, false, false}, {kSlotClaimed, true, false}, {kSlotParked, true, false},
      {kSlotWoken, true, true},     {kSlotWoken, false, true},   {kSlotParked, false, false},
  };
  ScratchDir dir;
  const std::string path = dir.file("w");
  auto t = create_or_attach_waker(path);
  ASSERT_TRUE(t);
  Gate planted;
  pid_t child = fork_child([&] {
    auto mine = open_waker(path);
    if (!mine) return 2;
    for (std::uint32_t i = 0; i < kWakerFileSlots; ++i) {
      const Step& step = steps[i % std::size(steps)];
      plant(*mine, i, step.state, ::getpid(), step.start_written ? this_process_start() : 0, step.occupied);
    }
    planted.open();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(planted.wait());
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  EXPECT_EQ(waker_claim(*t, 1).error(), WakerError::full());

  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_child(child, 30s), -1);
  std::vector<std::uint32_t> taken;
  for (auto slot = waker_claim(*t, 1); slot; slot = waker_claim(*t, 1)) taken.push_back(*slot);
  EXPECT_EQ(taken.size(), kWakerFileSlots);
  for (std::uint32_t i : taken) waker_free_slot(*t, i);
  EXPECT_EQ(occupancy(*t), 0u);
}

// Waiters of two processes claim and free the few slots a live holder leaves of a
// table, so that most of their claims find it full and judge every slot, while the
// waiters of a third are killed at random moments of their claims, parks and frees.
// No judgement takes a live waiter's slot, wherever it is between its claim and its
// free (each finds its own name and key in its slot when it frees it), and once the
// holder is gone too, waiters that find the table full take every slot back.
TEST(WakerFile, TakeOversNeverTakeALiveWaitersSlot) {
  struct Counts {
    std::atomic<std::uint64_t> claims, full, stolen;
    std::atomic<std::uint32_t> stop;
  };
  ScratchDir dir;
  const std::string path = dir.file("w");
  auto t = create_or_attach_waker(path);
  ASSERT_TRUE(t);
  SharedWithChildren<Counts> counts;
  Gate held;
  pid_t holder = fork_claimer(path, kWakerFileSlots - 4, held);
  ASSERT_TRUE(held.wait());

  auto churn = [&](const WakerTable& mine) {
    const std::uint64_t self = static_cast<std::uint32_t>(::getpid());
    for (std::uint64_t n = 0; counts->stop.load() == 0; ++n) {
      const std::uint64_t token = self << 32 | n;
      auto slot = waker_claim(mine, token);
      if (!slot) {
        counts->full.fetch_add(1);
        continue;
      }
      counts->claims.fetch_add(1);
      for (int i = 0; i < 64; ++i) cpu_pause();
      WakerSlot& s = mine.slot(*slot);
      if (std::atomic_ref<std::int32_t>(s.pid).load() != static_cast<std::int32_t>(self) ||
          std::atomic_ref<std::uint64_t>(s.key).load() != token) {
        counts->stolen.fetch_add(1);
      }
      waker_free_slot(mine, *slot);
    }
  };
  auto churner = [&] {
    return fork_child([&] {
      auto mine = open_waker(path);
      if (!mine) return 2;
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&] { churn(*mine); });
      for (auto& th : threads) th.join();
      return 0;
    });
  };
  const pid_t churners[] = {churner(), churner()};
  const pid_t killer = fork_child([&] {
    std::minstd_rand rnd(94);
    for (int k = 0; k < 100; ++k) {
      const pid_t victim = fork_child([&] {
        auto mine = open_waker(path);
        if (!mine) return 2;
        churn(*mine);
        return 0;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 2000));
      ::kill(victim, SIGKILL);
      if (wait_child(victim, 30s) != -1) return 3;
    }
    return 0;
  });
  EXPECT_EQ(wait_child(killer, 120s), 0);
  counts->stop.store(1);
  for (pid_t c : churners) EXPECT_EQ(wait_child(c, 60s), 0);
  EXPECT_EQ(counts->stolen.load(), 0u);
  EXPECT_GT(counts->claims.load(), 0u);
  EXPECT_GT(counts->full.load(), 0u);
  std::printf("%llu claims, %llu found the table full\n", static_cast<unsigned long long>(counts->claims.load()),
              static_cast<unsigned long long>(counts->full.load()));

  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder, 30s), -1);
  std::vector<std::uint32_t> taken;
  for (auto slot = waker_claim(*t, 1); slot; slot = waker_claim(*t, 1)) taken.push_back(*slot);
  EXPECT_EQ(taken.size(), kWakerFileSlots);
  for (std::uint32_t i : taken) waker_free_slot(*t, i);
}

// Both ways of waking, as between threads (waker_table_test).
TEST(WakerFile, NoLostWakeUpsBetweenTwoProcesses) {
  for (const bool wake_when_parked : {false, true}) {
    SCOPED_TRACE(wake_when_parked ? "waker_wake_parked" : "waker_wake_one");
    ScratchDir dir;
    const std::string path = dir.file("stress.waker.bin");
    auto t = create_or_attach_waker(path);
    ASSERT_TRUE(t);
    SharedWithChildren<StressCounters> counters;
    StressPlan plan = stress_plan_from_env(/*processes=*/2, /*threads=*/16);
    plan.wake_when_parked = wake_when_parked;
    pid_t child = fork_child([&] {
      auto mine = open_waker(path);
      if (!mine) return 2;
      run_token_stress(*mine, *counters, plan, 1);
      return 0;
    });
    run_token_stress(*t, *counters, plan, 0);
    EXPECT_EQ(wait_child(child, 120s), 0);
    EXPECT_EQ(counters->rescues.load(), 0u) << "a waiter stayed parked after its wake";
    EXPECT_GE(counters->taken.load(), plan.total_tokens());
    std::printf("%llu wakes of parked waiters\n", static_cast<unsigned long long>(counters->wakes.load()));
  }
}
