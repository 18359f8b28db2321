#include "vrel/files/holder_table.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/atomic_pair.hpp"
#include "vrel/base/own_claims.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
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
  for (HolderSlot& slot : s.slot) holders_release(slot);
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
    bool taken = false;       // taken by a take of this process (planted otherwise)
  };
  const std::uint64_t my_start = this_process_start() & 0xFFFF'FFFF;
  const Case cases[] = {
      {"negative pid", 5, -7, true},
      {"pid 0", 5, 0, false},
      {"live holder: a take of ours", 5, static_cast<std::int32_t>(::getpid()), false, my_start, true},
      // Our very name where no take of ours is: what a dead predecessor that bore our
      // pid and started in our clock tick leaves.
      {"our name, no take of ours", 5, static_cast<std::int32_t>(::getpid()), true},
      {"our name and start, no take of ours", 5, static_cast<std::int32_t>(::getpid()), true, my_start},
      {"our name taking, no take of ours", kHolderTaking, static_cast<std::int32_t>(::getpid()), true, my_start},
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
    if (cases[i].taken) {
      ASSERT_EQ(holders_take({&s.slot[i], 1}, this_process_id()), 0u);
      holders_publish(s.slot[i], cases[i].value);
      continue;
    }
    set_slot(s.slot[i], cases[i].value, cases[i].pid);
    s.slot[i].owner.store(process_name(cases[i].pid, cases[i].start));
  }
  holders_sweep_dead(s.all());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool freed = cases[i].value != 0 && s.slot[i].value.load() == 0;
    EXPECT_EQ(freed, cases[i].freed) << cases[i].what;
    EXPECT_EQ(s.slot[i].pid(), cases[i].pid) << cases[i].what << ": a sweep leaves the pid";
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].taken) holders_release(s.slot[i]);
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
  // Ours now, every one: given back, so no later test whose file lands at these
  // addresses finds a claim of ours in it.
  for (HolderSlot& slot : sh->s.slot) holders_release(slot);
}

TEST(HolderSlots, ExhaustionAndErrorTexts) {
  Slots<2> s;
  ASSERT_EQ(holders_take(s.all(), this_process_id()), 0u);  // held by a take of ours: live
  holders_publish(s.slot[0], 1);
  set_slot(s.slot[1], 1, 0);
  EXPECT_EQ(holders_take_reclaiming(s.all()), std::unexpected(HolderError::exhausted()));
  EXPECT_EQ(holders_take_reclaiming(HolderSlots{}), std::unexpected(HolderError::exhausted()));
  holders_release(s.slot[0]);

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
  holders_release(pins.slot[0]);
}

// The walk passes free slots four to a test: a slot in use is seen wherever it stands
// (in a group of four, at its edges, in the tail), a slot being taken anywhere makes the
// walk busy, and nothing past the array counts.
TEST(HolderSlots, MinPinnedSeesEverySlotWhereverItStands) {
  alignas(64) std::array<std::byte, 64> header{};
  auto& word = const_cast<std::atomic<std::uint64_t>&>(holders_header_word(header.data()));
  word.store(100);
  constexpr std::size_t kMost = 11;
  const std::int32_t live = ::getppid();  // another user's live process: never swept
  for (std::size_t n = 1; n < kMost; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      Slots<kMost> s;
      const HolderSlots slots{s.slot.data(), n};
      set_slot(s.slot[n], 3, live);  // past the array
      set_slot(s.slot[at], 50 + at, live);
      EXPECT_EQ(holders_min_pinned(word, slots, kWait).value(), 48 + at) << n << " slots, in use at " << at;
      set_slot(s.slot[n - 1], 30, live);
      EXPECT_EQ(holders_min_pinned(word, slots, kWait).value(), 28u) << n << " slots, in use at " << at << " and last";
      set_slot(s.slot[at], kHolderTaking, live);
      const auto busy = holders_min_pinned(word, slots, SeqlockWait{});
      ASSERT_FALSE(busy) << n << " slots, being taken at " << at;
      EXPECT_EQ(busy.error(), SeqlockWaitEnd::Busy);
    }
  }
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
  // Each death leaves its take recorded: a few hundred, not the thousands a loaded
  // record would hold past its room (after which no name of ours is ever judged dead).
  constexpr std::uint64_t kDeaths = 256;
  const std::uint64_t recorded = own_claims_recorded();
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
        if (t == 0 && n % 8 == 0 && n <= 8 * kDeaths) {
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
  // The holders that "died" left their takes recorded (a death in our own process is a
  // make-believe one): forget them, so no later test whose file lands at these addresses
  // finds a claim of ours in it.
  for (HolderSlot& slot : s.slot) {
    for (std::uint64_t left = own_claims_recorded(); left > recorded && own_claim_held(&slot);) {
      own_claim_dropped(&slot);
      const std::uint64_t now = own_claims_recorded();
      if (now == left) break;
      left = now;
    }
  }
}

// ---- a holder that bears this process's very name ---------------------------------------

namespace {

// One small file of holder slots mapped twice, as two handles of one process map it.
class TwiceMapped {
 public:
  static constexpr std::size_t kSlots = 4;
  explicit TwiceMapped(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kSlots * 64), 0);
    for (auto& m : maps_) {
      m = static_cast<std::byte*>(::mmap(nullptr, kSlots * 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      EXPECT_NE(m, MAP_FAILED);
    }
    ::close(fd);
  }
  ~TwiceMapped() {
    for (auto* m : maps_) ::munmap(m, kSlots * 64);
  }
  HolderSlots through(int k) const { return holder_slots(maps_[k], kSlots); }

 private:
  std::array<std::byte*, 2> maps_{};
};

// What a predecessor with our name leaves when it dies holding slot `i`: a swap from
// free, so a live take is never overwritten.
bool plant_our_name(HolderSlot& slot, std::uint64_t value) {
  WordPair free{kHolderFree, slot.owner.load()};
  return compare_exchange_pair(&slot.value, free, {value, this_process_name()});
}

}  // namespace

// A slot naming this process holds a claim of ours only where a take of ours put it:
// one planted as a dead namesake leaves it (no take of ours there) is swept at once,
// through either mapping of the file; one a thread of ours took stays its own when
// another thread sweeps through the other mapping; and once given back, our name left
// there again is a dead one's.
TEST(HolderSlots, OurNameIsALiveHolderOnlyWhereATakeOfOursHoldsTheSlot) {
  ScratchDir dir;
  TwiceMapped file(dir.file("slots"));
  const HolderSlots one = file.through(0), two = file.through(1);
  const std::uint64_t recorded = own_claims_recorded();
  std::optional<std::size_t> taken;
  std::thread([&] { taken = holders_take(one, this_process_id()); }).join();
  ASSERT_EQ(taken, 0u);
  holders_publish(one[0], 9);
  ASSERT_TRUE(plant_our_name(one[1], 5));
  ASSERT_TRUE(plant_our_name(two[2], kHolderTaking));
  EXPECT_FALSE(holder_slot_ended(two[0], two[0].owner.load()));
  EXPECT_TRUE(holder_slot_ended(two[1], two[1].owner.load()));
  std::size_t swept = 0;
  std::thread([&] { swept = holders_sweep_dead(two); }).join();
  EXPECT_EQ(swept, 2u);
  EXPECT_EQ(one[0].value.load(), 9u) << "a live take of ours was swept";
  EXPECT_EQ(one[1].value.load(), kHolderFree);
  EXPECT_EQ(one[2].value.load(), kHolderFree);
  EXPECT_EQ(holders_sweep_dead(one), 0u);

  // Every slot held (ours and a planted one): a take reclaims the planted one only.
  ASSERT_TRUE(plant_our_name(one[1], 5));
  ASSERT_EQ(holders_take(two.subspan(2), this_process_id()), 0u);
  ASSERT_EQ(holders_take(two.subspan(3), this_process_id()), 0u);
  EXPECT_EQ(holders_take_reclaiming(two), 1u);
  EXPECT_EQ(holders_take_reclaiming(one), std::unexpected(HolderError::exhausted()));
  for (std::size_t i = 0; i < TwiceMapped::kSlots; ++i) holders_release(one[i]);
  EXPECT_EQ(own_claims_recorded(), recorded);
  ASSERT_TRUE(plant_our_name(two[0], 9));
  EXPECT_EQ(holders_sweep_dead(one), 1u);
}

// Threads of one process take, hold and give back slots through two mappings of one file
// while another keeps leaving our name in free slots, as dead namesakes would: no slot is
// ever granted to two threads at once, and the planted ones are taken back.
TEST(HolderSlots, ThreadsNeverShareASlotWhileDeadNamesakesAreSwept) {
  ScratchDir dir;
  TwiceMapped file(dir.file("slots"));
  const std::uint64_t recorded = own_claims_recorded();
  std::array<std::atomic<int>, TwiceMapped::kSlots> occupants{};
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0}, takes{0}, plants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const HolderSlots mine = file.through(t % 2);
      for (std::uint64_t n = 2; !stop.load(); ++n) {
        auto slot = holders_take_reclaiming(mine);
        if (!slot) continue;
        if (occupants[*slot].fetch_add(1) != 0) violations.fetch_add(1);
        holders_publish(mine[*slot], n);
        std::this_thread::yield();
        if (mine[*slot].value.load() != n) violations.fetch_add(1);
        occupants[*slot].fetch_sub(1);
        holders_release(mine[*slot]);
        takes.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    const HolderSlots slots = file.through(1);
    for (std::size_t i = 0; !stop.load(); i = (i + 1) % slots.size()) {
      if (plant_our_name(slots[i], 1)) plants.fetch_add(1);
      std::this_thread::sleep_for(100us);
    }
  });
  std::this_thread::sleep_for(400ms);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(takes.load(), 0);
  EXPECT_GT(plants.load(), 0);
  EXPECT_EQ(own_claims_recorded(), recorded);
}
