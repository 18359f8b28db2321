// The small shared values: the compute-once cell, the token bucket, the shared arc.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/coordination/rate_limiter.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/coordination/shared_arc.hpp"
#include "vrel/coordination/shared_once_cell.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

std::vector<std::byte> filled(std::size_t n, unsigned char b) { return std::vector<std::byte>(n, std::byte{b}); }
std::span<const std::byte> text(const char* s) { return {reinterpret_cast<const std::byte*>(s), std::strlen(s)}; }

}  // namespace

// ---- the compute-once value ------------------------------------------------------------

TEST(OnceCell, SizesAndAttachRules) {
  ScratchDir dir;
  EXPECT_EQ(SharedOnceCell::create_or_attach(dir.file("a"), 57).error(), LazyValueError::payload_too_large());
  EXPECT_EQ(SharedOnceCell::open(dir.file("a"), 0).error(), LazyValueError::payload_too_large());
  ASSERT_TRUE(SharedOnceCell::create_or_attach(dir.file("a"), 56));
  EXPECT_EQ(SharedOnceCell::create_or_attach(dir.file("a"), 8).error(), LazyValueError::layout_mismatch());
  EXPECT_EQ(SharedOnceCell::open(dir.file("none"), 8).error(), LazyValueError::io(IoErrorKind::NotFound));
}

TEST(OnceCell, PublishersNamingOnePidNeverMixTheirValues) {
  ScratchDir dir;
  for (int round = 0; round < 200; ++round) {
    auto cell = SharedOnceCell::create_or_attach(dir.file(numbered("v", round)), 56);
    ASSERT_TRUE(cell);
    ASSERT_TRUE(cell->claim(77));
    std::atomic<int> go{0}, published{0};
    std::vector<std::thread> publishers;
    for (unsigned char t = 1; t <= 4; ++t) {
      publishers.emplace_back([&, t] {
        auto mine = filled(56, t);
        while (go.load() == 0) std::this_thread::yield();
        if (cell->publish(77, mine)) published.fetch_add(1);
      });
    }
    go = 1;
    for (auto& p : publishers) p.join();
    EXPECT_EQ(published.load(), 1);
    std::vector<std::byte> out(56);
    ASSERT_TRUE(cell->get(out));
    EXPECT_EQ(out, filled(56, static_cast<unsigned char>(out[0])));
  }
}

TEST(OnceCell, WaitersSeeTheValueOrTheirDeadline) {
  ScratchDir dir;
  auto cell = SharedOnceCell::create_or_attach(dir.file("v"), 4);
  ASSERT_TRUE(cell);
  std::vector<std::byte> out(4);
  // Nobody claimed: the deadline.
  auto soon = deadline_after(std::chrono::milliseconds(20));
  EXPECT_EQ(cell->wait(out, soon).error(), LazyWaitOutcome::TimedOut);
  std::vector<std::thread> waiters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      std::vector<std::byte> mine(4);
      if (cell->wait(mine, deadline_after(std::chrono::seconds(30))) && mine == filled(4, 9)) answered.fetch_add(1);
    });
  }
  ASSERT_TRUE(cell->claim(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cell->publish(5, filled(4, 9)));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_FALSE(cell->claim(6));  // published: nobody claims again
}

TEST(OnceCell, AClaimantThatDiedIsNoticed) {
  ScratchDir dir;
  const std::string path = dir.file("v");
  ASSERT_TRUE(SharedOnceCell::create_or_attach(path, 4));
  pid_t claimant = fork_child([&] { return SharedOnceCell::open(path, 4)->claim(::getpid()) ? 0 : 3; });
  ASSERT_EQ(wait_child(claimant), 0);
  auto cell = SharedOnceCell::open(path, 4);
  std::vector<std::byte> out(4);
  EXPECT_EQ(cell->wait(out, deadline_after(std::chrono::seconds(30))).error(), LazyWaitOutcome::ClaimantGone);
  EXPECT_TRUE(cell->publish(static_cast<std::uint32_t>(claimant), filled(4, 1)));  // only on its behalf
}

// A claimant that died without publishing is replaced by the next claim (a stand-in
// publishing for it then answers false); one that died copying the value in is too,
// and the new claimant's value is the one read. A live claimant keeps its claim.
TEST(OnceCell, AClaimOfADeadClaimantIsTakenOver) {
  ScratchDir dir;
  for (bool died_copying : {false, true}) {
    const std::string path = dir.file(died_copying ? "copying" : "claimed");
    ASSERT_TRUE(SharedOnceCell::create_or_attach(path, 4));
    pid_t claimant = fork_child([&] {
      auto c = SharedOnceCell::open(path, 4);
      if (!c->claim(::getpid())) return 3;
      if (died_copying) {
        // As a publisher killed inside its copy leaves the file: named, half written.
        auto file = open_existing(path, file_kinds::lazy_value(4));
        const auto me = static_cast<std::uint32_t>(::getpid());
        std::memcpy(file->base() + 120, &me, 4);
        std::memset(file->base() + 16, 0x77, 2);
      }
      return 0;
    });
    ASSERT_EQ(wait_child(claimant), 0);
    auto cell = SharedOnceCell::open(path, 4);
    const auto me = static_cast<std::uint32_t>(::getpid());
    EXPECT_TRUE(cell->claim(me));
    EXPECT_FALSE(cell->claim(me + 1));  // a live claimant keeps it
    EXPECT_FALSE(cell->publish(static_cast<std::uint32_t>(claimant), filled(4, 1)));
    EXPECT_TRUE(cell->publish(me, filled(4, 2)));
    std::vector<std::byte> out(4);
    ASSERT_TRUE(cell->get(out));
    EXPECT_EQ(out, filled(4, 2));
    EXPECT_FALSE(cell->claim(8));
  }
}

// A claim, and a copy, left under this process's very name by a dead predecessor that
// bore our pid and started in our clock tick: no thread of ours made them, so a waiter
// hears the claimant is gone, the next claim takes it over at once (one thread of ours,
// not two), and its value is the one read; a publish under our name that no thread of
// ours is making is taken over too.
TEST(OnceCell, AClaimBearingOurNameThatNoThreadOfOursMadeIsTakenOver) {
  ScratchDir dir;
  for (bool died_copying : {false, true}) {
    SCOPED_TRACE(died_copying);
    const std::string path = dir.file(died_copying ? "copying" : "claimed");
    ASSERT_TRUE(SharedOnceCell::create_or_attach(path, 4));
    {
      auto file = open_existing(path, file_kinds::lazy_value(4));
      ASSERT_TRUE(file);
      const std::uint64_t claim = std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32 |
                                  this_process_start_bits(16) << 16 | 1;
      std::memcpy(file->base() + 8, &claim, 8);
      if (died_copying) {
        const std::uint64_t name = this_process_name();
        std::memcpy(file->base() + 120, &name, 8);
        std::memset(file->base() + 16, 0x77, 2);
      }
    }
    auto cell = SharedOnceCell::open(path, 4);
    std::vector<std::byte> out(4);
    EXPECT_EQ(cell->wait(out, deadline_after(std::chrono::seconds(30))).error(), LazyWaitOutcome::ClaimantGone);
    const auto me = static_cast<std::uint32_t>(::getpid());
    std::atomic<int> won{0};
    {
      std::vector<std::jthread> claimers;
      for (int t = 0; t < 2; ++t) claimers.emplace_back([&] { won += cell->claim(me) ? 1 : 0; });
    }
    EXPECT_EQ(won.load(), 1);
    EXPECT_FALSE(cell->claim(me + 1));  // ours now, and we live
    EXPECT_EQ(cell->wait(out, deadline_after(std::chrono::milliseconds(20))).error(), LazyWaitOutcome::TimedOut);
    EXPECT_TRUE(cell->publish(me, filled(4, 2)));
    ASSERT_TRUE(cell->get(out));
    EXPECT_EQ(out, filled(4, 2));
  }
  // Claimed by us, then a copy under our name that no thread of ours makes.
  const std::string path = dir.file("publisher");
  auto cell = SharedOnceCell::create_or_attach(path, 4);
  ASSERT_TRUE(cell);
  ASSERT_TRUE(cell->claim(static_cast<std::uint32_t>(::getpid())));
  {
    auto file = open_existing(path, file_kinds::lazy_value(4));
    const std::uint64_t name = this_process_name();
    std::memcpy(file->base() + 120, &name, 8);
  }
  EXPECT_TRUE(cell->publish(static_cast<std::uint32_t>(::getpid()), filled(4, 3)));
  std::vector<std::byte> out(4);
  ASSERT_TRUE(cell->get(out));
  EXPECT_EQ(out, filled(4, 3));
}

// ---- the token bucket ------------------------------------------------------------------

TEST(TokenBucket, RefillTable) {
  const std::uint32_t cap = 10, rate = 5;  // one token every 200 ms
  struct Case {
    Bucket before;
    std::uint32_t now;
    Bucket after;
  };
  const Case cases[] = {
      {{10, 1000}, 3'001'000, {10, 3'001'000}},  // full: the time spent full is not banked
      {{0, 1000}, 1000, {0, 1000}},
      {{0, 1000}, 200'999, {0, 1000}},            // a partial token stays behind the stamp
      {{0, 1000}, 201'000, {1, 201'000}},
      {{0, 1000}, 301'000, {1, 201'000}},         // the half token carried
      {{3, 1000}, 2'000'000'000, {10, 2'000'000'000}},
      {{0, 4'294'000'000u}, 33'000, {5, 32'704}},  // across the wrap of the stamp
      {{0, 5'000}, 4'000, {10, 4'000}},           // a clock set back reads as a long wait: full
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_refilled(c.before, c.now, cap, rate), c.after) << c.before.tokens << "@" << c.before.stamp;
  }
  // Frequent looks lose nothing: a look every 7 us for two seconds adds 10 tokens.
  Bucket b{0, 0};
  for (std::uint32_t t = 0; t <= 2'000'006; t += 7) b = bucket_refilled(b, t, 1000, rate);
  EXPECT_EQ(b.tokens, 10u);
}

TEST(TokenBucket, AnIdleBucketGrantsItsCapacityOnce) {
  ScratchDir dir;
  auto l = SharedRateLimiter::create_or_attach(dir.file("r"), 10, 5);
  ASSERT_TRUE(l);
  // Two seconds idle, as the file says.
  auto* word = reinterpret_cast<std::uint64_t*>(l->mapping().base() + 16);
  *word = Bucket{10, limiter_clock_now() - 2'000'000}.pack();
  EXPECT_TRUE(l->try_acquire(10));
  EXPECT_FALSE(l->try_acquire(10));
  EXPECT_LE(l->available(), 1u);
  EXPECT_TRUE(l->try_acquire(0));
  EXPECT_FALSE(l->try_acquire(11));
  l->reset();
  EXPECT_EQ(l->available(), 10u);
  EXPECT_EQ(SharedRateLimiter::open(dir.file("r"), 0, 5).error(), AttachError::layout_mismatch());
}

TEST(TokenBucket, ThreadsTogetherStayWithinTheRate) {
  ScratchDir dir;
  auto l = SharedRateLimiter::create_or_attach(dir.file("r"), 100, 1000);
  ASSERT_TRUE(l);
  std::atomic<std::uint64_t> granted{0};
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        if (l->try_acquire(1)) granted.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : takers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(granted.load(), 100 + 1000 * seconds + 2);
  EXPECT_GE(granted.load(), 0.9 * (100 + 1000 * 0.5));
}

// ---- the shared arc --------------------------------------------------------------------

TEST(SharedArc, HoldersAndTheLastOneOut) {
  ScratchDir dir;
  const std::string path = dir.file("a");
  {
    auto first = SharedArc::create_or_attach(path, text("hello"), 16, false);
    ASSERT_TRUE(first);
    auto second = SharedArc::create_or_attach(path, text("world"), 16, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->value().data()), 5), "hello");
    EXPECT_EQ(first->holders(), 2u);
    EXPECT_EQ(SharedArc::create_or_attach(path, text("hi"), 16, false).error(), HolderError::layout_mismatch());
    EXPECT_EQ(SharedArc::open(path, 5, 8, false).error(), HolderError::layout_mismatch());
    EXPECT_EQ(first->read_at(4, 2).error(), HolderError::layout_mismatch());
    EXPECT_EQ(first->read_at(~0ull, 2).error(), HolderError::layout_mismatch());
    EXPECT_TRUE(first->read_at(5, 0));
    EXPECT_FALSE(first->write_at(5, text("x")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto kept = SharedArc::create_or_attach(path, text("hello"), 1, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(SharedArc::open(path, 5, 1, false).error(), HolderError::exhausted());
  }
  auto again = SharedArc::open(path, 5, 1, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->holders(), 1u);
  EXPECT_EQ(SharedArc::create_or_attach(path, text("x"), ~0ull >> 4, false).error(),
            HolderError::io(IoErrorKind::InvalidInput));
}

TEST(SharedArc, ThreadsAttachAndLetGoWithoutSharingASlot) {
  ScratchDir dir;
  const std::string path = dir.file("a");
  auto anchor = SharedArc::create_or_attach(path, text("v"), 8, false);
  ASSERT_TRUE(anchor);
  std::atomic<int> exhausted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto mine = SharedArc::open(path, 1, 8, false);
        if (!mine) {
          exhausted.fetch_add(1);
          continue;
        }
        EXPECT_LE(mine->holders(), 8u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exhausted.load(), 0);  // 7 holders at most for 8 slots
  EXPECT_EQ(anchor->holders(), 1u);
}

namespace {

// Which process holds each slot, as the holders themselves record it; a second live
// holder of one slot is what must never happen.
struct ArcStress {
  std::atomic<std::int32_t> occupant[4];
  std::atomic<int> doubled;
  std::atomic<int> paused;
  std::atomic<int> stop;
};
ArcStress* g_arc_stress = nullptr;

void pause_mid_claim() {
  g_arc_stress->paused.fetch_add(1);
  for (;;) ::pause();  // killed here
}

}  // namespace

TEST(SharedArc, KilledClaimersAndSweepersNeverLeaveTwoHoldersInASlot) {
  ScratchDir dir;
  const std::string path = dir.file("a");
  // The parent's holder keeps the file for the whole test; every other holder lets go
  // with a sweep (keep_on_last false), and with one slot taken by this anchor and one by a
  // stopped claimer, the live holders run out of slots and sweep when they claim too.
  auto anchor = SharedArc::create_or_attach(path, text("v"), 4, true);
  ASSERT_TRUE(anchor);
  SharedWithChildren<ArcStress> sh;
  g_arc_stress = &*sh;
  auto holder = [&](bool pause_once) {
    return fork_child([&, pause_once] {
      if (pause_once) SharedArc::claim_pause_for_tests = &pause_mid_claim;
      while (sh->stop.load() == 0) {
        // A moment between letting go and claiming again leaves a claimer started
        // later a slot to win: three holders claiming back to back kept every slot
        // taken, on two loaded processors, for the whole minute a claimer is given.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto mine = SharedArc::open(path, 1, 4, false);
        if (!mine) continue;
        // Find our slot by its pid and record ourselves in it.
        const auto* slots = reinterpret_cast<const HolderSlot*>(mine->value().data() - 64 * 4);
        for (int s = 0; s < 4; ++s) {
          if (slots[s].pid() != ::getpid() || slots[s].value.load() != 1) continue;
          std::int32_t seen = sh->occupant[s].load();
          if (seen != 0 && ::kill(seen, 0) == 0) sh->doubled.fetch_add(1);  // a live one still there
          sh->occupant[s].store(::getpid());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::int32_t me = ::getpid();
          sh->occupant[s].compare_exchange_strong(me, 0);
          break;
        }
      }
      return 0;
    });
  };
  std::vector<pid_t> live;
  for (int i = 0; i < 3; ++i) live.push_back(holder(false));
  // Claimers stopped mid-claim, then killed: a sweep by the others must not free their
  // slots while they live, and frees them once they are dead.
  for (int round = 0; round < 3; ++round) {
    const int before = sh->paused.load();
    pid_t victim = holder(true);
    // The claimer needs a free slot first, which a loaded machine may keep it from
    // for a while.
    EXPECT_EQ(quenlor::testing::wait_for_child(victim, [&] { return sh->paused.load() != before; }),
              quenlor::testing::ChildProgress::Done);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(victim, SIGKILL);
    wait_child(victim);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sh->stop.store(1);
  for (pid_t p : live) EXPECT_EQ(wait_child(p), 0);
  EXPECT_EQ(sh->doubled.load(), 0);
  EXPECT_EQ(sh->paused.load(), 3);
}
