#include "vrel/files/holder_table.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

const Interrupt kNoStop{};
constexpr SeqlockWait kWait{&kNoStop};

template <std::size_t N>
struct Slots {
  std::array<HolderSlot, N> slot{};
  HolderSlots all() { return {slot.data(), N}; }
};

void set_slot(HolderSlot& s, std::uint64_t value, std::int32_t pid) {
  s.owner.store(static_cast<std::uint32_t>(pid));
  s.value.store(value);
}

// A pid that named a process a moment ago and names none now.
std::int32_t dead_pid() {
  pid_t pid = fork_child([] { return 0; });
  EXPECT_EQ(wait_child(pid), 0);
  return pid;
}

// A child that has exited and is not yet reaped (a zombie: it runs no code); the caller
// reaps it.
pid_t exited_unreaped() {
  const pid_t pid = fork_child([] { return 0; });
  EXPECT_TRUE(quenlor::testing::wait_exited_unreaped(pid));
  return pid;
}

// Spin until a child reports in through `counter`, or fail after a while.
bool await_count(const std::atomic<int>& counter, int want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counter.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(HolderSlots, TakePublishReleaseInIndexOrder) {
  Slots<3> s;
  const std::int32_t me = ::getpid();
  EXPECT_EQ(holders_take(s.all(), me), 0u);
  EXPECT_EQ(s.slot[0].value.load(), kHolderTaking);
  EXPECT_EQ(s.slot[0].pid(), me);
  EXPECT_EQ(s.slot[0].owner.load(), this_process_name());  // named by start time too, in the same swap
  holders_publish(s.slot[0], 42);
  EXPECT_EQ(s.slot[0].value.load(), 42u);
  EXPECT_EQ(holders_take(s.all(), me), 1u);
  EXPECT_EQ(holders_take(s.all(), me), 2u);
  EXPECT_EQ(holders_take(s.all(), me), std::nullopt);
  holders_release(s.slot[1]);
  EXPECT_EQ(s.slot[1].value.load(), 0u);
  EXPECT_EQ(s.slot[1].pid(), 0);
  EXPECT_EQ(holders_take(s.all(), me), 1u);
  EXPECT_EQ(holders_take(HolderSlots{}, me), std::nullopt);
}

TEST(HolderSlots, ReservedPayloadsAreRefused) {
  Slots<1> s;
  for (std::uint64_t bad : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    try {
      holders_publish(s.slot[0], bad);
      FAIL() << "published " << bad;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "payload " + std::to_string(bad) + " collides with a reserved state");
    }
  }
  EXPECT_EQ(s.slot[0].value.load(), 0u);
}

TEST(HolderSlots, SweepJudgesEachHolder) {
  const std::int32_t gone = dead_pid();
  // A holder its parent has not reaped yet is dead: the parent may be the very process
  // that waits on its slot. A stopped one lives.
  const pid_t zombie = exited_unreaped();
  const pid_t stopped = fork_child([]() -> int {
    for (;;) ::pause();
  });
  ::kill(stopped, SIGSTOP);
  struct Case {
    const char* what;
    std::uint64_t value;
    std::int32_t pid;
    bool freed;
    std::uint64_t start = 0;  // the low half of the start time beside the pid (0: unknown)
  };
  const std::uint64_t my_start = this_process_start() & 0xFFFF'FFFF;
  const Case cases[] = {
      {"negative pid", 5, -7, true},
      {"pid 0", 5, 0, false},
      {"live holder", 5, static_cast<std::int32_t>(::getpid()), false},
      {"live holder named with its start", 5, static_cast<std::int32_t>(::getpid()), false, my_start},
      // What a dead holder whose pid a live process took since looks like.
      {"holder whose pid was handed on", 5, static_cast<std::int32_t>(::getpid()), true, my_start == 1 ? 2u : 1u},
      {"taker whose pid was handed on", kHolderTaking, static_cast<std::int32_t>(::getpid()), true, my_start == 1 ? 2u : 1u},
      {"dead holder", 5, gone, true},
      {"dead taker, nothing published", kHolderTaking, gone, true},
      {"free slot with a stale pid", 0, gone, false},
      {"exited, not yet reaped", 5, zombie, true},
      {"stopped holder", 5, stopped, false},
  };
  Slots<std::size(cases)> s;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    set_slot(s.slot[i], cases[i].value, cases[i].pid);
    s.slot[i].owner.store(process_name(cases[i].pid, cases[i].start));
  }
  holders_sweep_dead(s.all());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool freed = cases[i].value != 0 && s.slot[i].value.load() == 0;
    EXPECT_EQ(freed, cases[i].freed) << cases[i].what;
    EXPECT_EQ(s.slot[i].pid(), cases[i].pid) << cases[i].what << ": a sweep leaves the pid";
  }
  kill_and_reap(stopped);
  ::waitpid(zombie, nullptr, 0);
}

// kill() answers EPERM for a live process of another user: the holder stays.
TEST(HolderSlots, AnotherUsersLiveProcessCountsAsAlive) {
  SharedWithChildren<Slots<2>> s;
  set_slot(s->slot[1], 9, dead_pid());
  if (::geteuid() == 0) {
    set_slot(s->slot[0], 9, ::getpid());  // root's process, seen from an unprivileged child
    pid_t child = fork_child([&] {
      if (!quenlor::testing::drop_to_nobody()) return 2;
      holders_sweep_dead(s->all());
      return 0;
    });
    ASSERT_EQ(wait_child(child, 20s), 0);
  } else {
    set_slot(s->slot[0], 9, 1);  // init belongs to root
    holders_sweep_dead(s->all());
  }
  EXPECT_EQ(s->slot[0].value.load(), 9u);
  EXPECT_EQ(s->slot[1].value.load(), 0u);
}

TEST(HolderSlots, SigkilledHoldersAreReclaimedLowestFirst) {
  struct Shared {
    Slots<4> s;
    std::atomic<int> ready{0};
  };
  SharedWithChildren<Shared> sh;
  std::vector<pid_t> holders;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {  // a live holder in the middle keeps its slot
      ASSERT_EQ(holders_take(sh->s.all(), ::getpid()), 2u);
      holders_publish(sh->s.slot[2], 77);
      continue;
    }
    holders.push_back(fork_child([&sh] {
      auto slot = holders_take_reclaiming(sh->s.all());
      if (!slot) return 3;
      holders_publish(sh->s.slot[*slot], 100 + *slot);
      sh->ready.fetch_add(1);
      ::pause();
      return 0;
    }));
    ASSERT_TRUE(await_count(sh->ready, static_cast<int>(holders.size())));
  }
  for (pid_t pid : holders) kill_and_reap(pid);

  EXPECT_EQ(holders_take(sh->s.all(), ::getpid()), std::nullopt) << "a plain take never sweeps";
  EXPECT_EQ(holders_take_reclaiming(sh->s.all()), 0u);
  EXPECT_EQ(holders_take_reclaiming(sh->s.all()), 1u);
  EXPECT_EQ(holders_take_reclaiming(sh->s.all()), 3u);
  EXPECT_EQ(holders_take_reclaiming(sh->s.all()), std::unexpected(HolderError::exhausted()));
  EXPECT_EQ(sh->s.slot[2].value.load(), 77u);
}

TEST(HolderSlots, ExhaustionAndErrorTexts) {
  Slots<2> s;
  set_slot(s.slot[0], 1, ::getpid());
  set_slot(s.slot[1], 1, 0);
  EXPECT_EQ(holders_take_reclaiming(s.all()), std::unexpected(HolderError::exhausted()));
  EXPECT_EQ(holders_take_reclaiming(HolderSlots{}), std::unexpected(HolderError::exhausted()));

  struct Case {
    HolderError err;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {HolderError::exhausted(), "every holder slot is held by a live process", "HoldersExhausted"},
      {HolderError::layout_mismatch(), "the holders region was built for a different holder count",
       "LayoutMismatch"},
      {HolderError::io(IoErrorKind::NotFound), "holders region io: entity not found", "IoError(NotFound)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

TEST(HolderSlots, MinPinnedAndPin) {
  alignas(64) std::array<std::byte, 64> header{};
  auto& word = const_cast<std::atomic<std::uint64_t>&>(holders_header_word(header.data()));
  word.store(10);
  Slots<3> floor;
  EXPECT_EQ(holders_min_pinned(word, floor.all(), kWait).value(), 10u);
  EXPECT_EQ(holders_min_pinned(word, HolderSlots{}, kWait).value(), 10u);
  set_slot(floor.slot[1], 7, ::getpid());
  EXPECT_EQ(holders_min_pinned(word, floor.all(), kWait).value(), 5u);
  set_slot(floor.slot[2], 1, ::getpid());  // 1 - 2 wraps above every floor
  EXPECT_EQ(holders_min_pinned(word, floor.all(), kWait).value(), 5u);

  Slots<2> pins;
  word.store(9);
  holders_release(floor.slot[1]);
  holders_release(floor.slot[2]);
  auto pinned = holders_pin(word, pins.all(), floor.all(), kWait);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (std::pair<std::size_t, std::uint64_t>{0, 9}));
  EXPECT_EQ(pins.slot[0].value.load(), 10u);
  EXPECT_EQ(pins.slot[0].pid(), ::getpid());

  // A floor whose successor is reserved: refused, and the taken slot is given back.
  word.store(~std::uint64_t{0} - 1);
  EXPECT_THROW(holders_pin(word, pins.all(), floor.all(), kWait), std::logic_error);
  EXPECT_EQ(pins.slot[1].value.load(), 0u);
}

// A taker killed between taking and publishing leaves a slot reading "being taken";
// the floor walk sweeps it away instead of re-scanning for ever.
TEST(HolderSlots, MinPinnedOutlastsATakerKilledMidTake) {
  struct Shared {
    Slots<4> s;
    std::atomic<int> ready{0};
    std::atomic<std::uint64_t> header{0};
  };
  SharedWithChildren<Shared> sh;
  sh->header.store(50);
  set_slot(sh->s.slot[0], 20, ::getpid());
  pid_t taker = fork_child([&sh] {
    if (holders_take(sh->s.all(), ::getpid()) != 1u) return 3;
    sh->ready.fetch_add(1);
    ::pause();
    return 0;
  });
  ASSERT_TRUE(await_count(sh->ready, 1));
  kill_and_reap(taker);
  ASSERT_EQ(sh->s.slot[1].value.load(), kHolderTaking);

  pid_t walker = fork_child([&sh] { return holders_min_pinned(sh->header, sh->s.all(), kWait).value() == 18 ? 0 : 4; });
  EXPECT_EQ(wait_child(walker, 20s), 0);
  EXPECT_EQ(sh->s.slot[1].value.load(), 0u);
}

// Takers, dying takers and sweepers in several processes: a slot never has two holders.
TEST(HolderSlots, StressAcrossProcessesNeverSharesASlot) {
  constexpr std::size_t kSlots = 4;
  constexpr int kWorkers = 4;
  struct Shared {
    Slots<kSlots> s;
    std::array<std::atomic<std::int32_t>, kSlots> occupant{};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> violations{0};
    std::atomic<std::uint64_t> holds{0};
  };
  SharedWithChildren<Shared> sh;

  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(fork_child([&sh] {
      const std::int32_t me = ::getpid();
      for (std::uint64_t n = 1; !sh->stop.load(std::memory_order_relaxed); ++n) {
        auto slot = holders_take_reclaiming(sh->s.all());
        if (!slot) continue;
        HolderSlot& held = sh->s.slot[*slot];
        const std::uint64_t payload = (static_cast<std::uint64_t>(me) << 24) | (n & 0xFFFFFF) | 1;
        sh->occupant[*slot].store(me);
        holders_publish(held, payload);
        for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        if (n % 16 == 0) std::this_thread::yield();
        if (held.value.load() != payload || held.pid() != me || sh->occupant[*slot].load() != me)
          sh->violations.fetch_add(1);
        std::int32_t expected = me;
        sh->occupant[*slot].compare_exchange_strong(expected, 0);
        holders_release(held);
        sh->holds.fetch_add(1, std::memory_order_relaxed);
      }
      return 0;
    }));
  }
  pid_t sweeper = fork_child([&sh] {
    while (!sh->stop.load(std::memory_order_relaxed)) holders_sweep_dead(sh->s.all());
    return 0;
  });

  // Holders that die holding, so that sweeps keep finding dead pids to reclaim.
  // Run for at least 1.5 s and until enough holds and deaths have happened, so a
  // slow machine (or a sanitizer build) stretches the run instead of failing it.
  const auto start = std::chrono::steady_clock::now();
  int victims = 0;
  auto enough = [&] {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > 60s) return true;
    return elapsed > 1500ms && sh->holds.load() > 1000u && victims > 10;
  };
  while (!enough()) {
    pid_t victim = fork_child([&sh] {
      auto slot = holders_take_reclaiming(sh->s.all());
      if (slot) {
        sh->occupant[*slot].store(::getpid());
        holders_publish(sh->s.slot[*slot], 3);
      }
      ::raise(SIGKILL);
      return 0;
    });
    ::waitpid(victim, nullptr, 0);
    ++victims;
  }
  sh->stop.store(true);
  for (pid_t w : workers) EXPECT_EQ(wait_child(w, 30s), 0);
  EXPECT_EQ(wait_child(sweeper, 30s), 0);
  EXPECT_EQ(sh->violations.load(), 0u);
  EXPECT_GT(sh->holds.load(), 1000u);
  EXPECT_GT(victims, 10);
}

// The same protocol between threads, with holders that "die" (their pid turned
// negative) while sweepers run: for the thread sanitizer as much as for the count.
TEST(HolderSlots, ThreadsTakeSweepAndReleaseWithoutSharing) {
  constexpr std::size_t kSlots = 8;
  Slots<kSlots> s;
  std::array<std::atomic<int>, kSlots> occupants{};
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t n = 1; !stop.load(); ++n) {
        auto slot = holders_take_reclaiming(s.all());
        if (!slot) continue;
        if (occupants[*slot].fetch_add(1) != 0) violations.fetch_add(1);
        holders_publish(s.slot[*slot], n);
        if (t == 0 && n % 8 == 0) {
          // This holder "dies": only a sweep can free its slot now.
          occupants[*slot].fetch_sub(1);
          s.slot[*slot].owner.store(static_cast<std::uint32_t>(-1));
          continue;
        }
        if (s.slot[*slot].value.load() != n) violations.fetch_add(1);
        occupants[*slot].fetch_sub(1);
        holders_release(s.slot[*slot]);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) holders_sweep_dead(s.all());
  });
  std::this_thread::sleep_for(300ms);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
}
