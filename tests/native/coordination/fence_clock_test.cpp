#include "vrel/coordination/shared_fence_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "coordination/slot_waits.hpp"
#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

// Holds the file's shared clock far ahead of the wall clock, so every clock
// value is that number and the readings are exact.
constexpr std::uint64_t kAhead = std::uint64_t{1} << 62;

struct Fixture {
  ScratchDir dir;
  FenceClock clock;
  MappedFile raw;

  explicit Fixture(std::uint64_t slots = 4)
      : clock(FenceClock::create_or_attach(dir.file("clk"), slots).value()),
        raw(open_existing(dir.file("clk"), file_kinds::fence_clock(slots)).value()) {}
  void set_shared(std::uint64_t v) { std::atomic_ref(*reinterpret_cast<std::uint64_t*>(raw.base() + 40)).store(v); }
  FenceClockSlot& slot(std::uint64_t i) { return reinterpret_cast<FenceClockSlot*>(raw.base() + 64)[i]; }
};

}  // namespace

TEST(FenceClock, TicksMergesAndTheFence) {
  Fixture f;
  EXPECT_EQ(f.clock.global_fence(kWait).value(), (HlcReading{0, 0}));
  EXPECT_EQ(f.clock.shared_clock_us(), 0u);
  auto a = f.clock.register_pid(10).value();
  auto b = f.clock.register_pid(11).value();
  EXPECT_EQ(f.clock.get_local(a, kWait).value(), (HlcReading{0, 0}));
  EXPECT_GT(f.clock.shared_clock_us(), 0u);  // the registration took a clock value
  EXPECT_EQ(f.slot(a).last_clock.load(), f.clock.shared_clock_us());

  f.set_shared(kAhead);
  EXPECT_EQ(f.clock.tick(a, kWait).value(), (HlcReading{kAhead, 0}));
  EXPECT_EQ(f.clock.tick(a, kWait).value(), (HlcReading{kAhead, 1}));
  EXPECT_EQ(f.clock.merge(b, {kAhead + 5, 7}, kWait).value(), (HlcReading{kAhead + 5, 8}));  // received ahead of all
  EXPECT_EQ(f.clock.merge(b, {kAhead + 5, 2}, kWait).value(), (HlcReading{kAhead + 5, 9}));  // equal physical: larger count + 1
  EXPECT_EQ(f.clock.merge(a, {5, 40}, kWait).value(), (HlcReading{kAhead, 2}));              // old reading: own clock steps
  EXPECT_EQ(f.clock.shared_clock_us(), kAhead);  // a received reading never raises it
  EXPECT_EQ(f.clock.global_fence(kWait).value(), (HlcReading{kAhead + 5, 9}));

  ASSERT_TRUE(f.clock.unregister(b, kWait));
  EXPECT_EQ(f.clock.global_fence(kWait).value(), (HlcReading{kAhead, 2}));
  EXPECT_EQ(f.clock.shared_clock_us(), kAhead);
  ASSERT_TRUE(f.clock.unregister(4, kWait));  // past the capacity: nothing
  EXPECT_EQ(f.clock.register_pid(12).value(), b);
  EXPECT_EQ(f.clock.get_local(b, kWait).value(), (HlcReading{0, 0}));
}

TEST(FenceClock, AnOldSlotMeetsAClockThatMovedOn) {
  Fixture f;
  auto a = f.clock.register_pid(1).value();
  f.set_shared(kAhead);
  f.clock.tick(a, kWait).value();
  f.set_shared(kAhead + 100);
  EXPECT_EQ(f.clock.merge(a, {kAhead - 1, 9}, kWait).value(), (HlcReading{kAhead + 100, 0}));
  // The wall clock raises the shared clock when it is ahead of it, never lowers it.
  f.set_shared(1000);
  HlcReading r = f.clock.tick(a, kWait).value();
  EXPECT_EQ(r, (HlcReading{kAhead + 100, 1}));  // the slot's own reading is still later
  EXPECT_GT(f.clock.shared_clock_us(), 1000u);
}

TEST(FenceClock, FullTablesAndLayouts) {
  Fixture f(2);
  ASSERT_TRUE(f.clock.register_pid(1));
  ASSERT_TRUE(f.clock.register_pid(2));
  EXPECT_EQ(f.clock.register_pid(3).error(), FenceClockError::full());
  EXPECT_EQ(FenceClock::open(f.dir.file("clk"), 4).error(), FenceClockError::layout_mismatch());
  EXPECT_EQ(FenceClock::create_or_attach(f.dir.file("clk"), 1).error(), FenceClockError::layout_mismatch());
  EXPECT_EQ(FenceClock::open(f.dir.file("none"), 2).error(), FenceClockError::io(IoErrorKind::NotFound));
  EXPECT_EQ(FenceClockError::full().debug(), "Full");
  EXPECT_EQ(FenceClockError::io(IoErrorKind::NotFound).debug(), "IoError(NotFound)");
}

// Writers merge readings whose two parts belong together (logical = physical
// minus the slot's base, plus one); readers of the slots and of the fence never
// see a pair that breaks the rule, and two threads stepping one slot never
// answer the same reading twice.
TEST(FenceClock, ReadersNeverSeeAPairNoStepProduced) {
  Fixture f;
  constexpr std::uint64_t kSlots = 2;
  constexpr std::uint64_t kBase = std::uint64_t{1} << 60, kGap = std::uint64_t{1} << 40;
  for (std::uint64_t i = 0; i <= kSlots; ++i) ASSERT_EQ(f.clock.register_pid(100 + i).value(), i);
  auto produced = [&](HlcReading r) {
    if (r.physical < kBase) return true;  // (0, 0), or the ticking slot's wall-clock readings
    std::uint64_t slot = (r.physical - kBase) / kGap, n = (r.physical - kBase) % kGap;
    return slot < kSlots && r.logical == n + 1;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    threads.emplace_back([&, i] {
      for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed); ++n) {
        HlcReading r = f.clock.merge(i, {kBase + i * kGap + n, n}, kWait).value();
        if (r != HlcReading{kBase + i * kGap + n, n + 1}) bad.fetch_add(1);
      }
    });
  }
  std::vector<HlcReading> ticks[2];
  for (int t = 0; t < 2; ++t) {  // two threads ticking one more slot
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20000; ++k) ticks[t].push_back(f.clock.tick(kSlots, kWait).value());
    });
  }
  for (int k = 0; k < 20000; ++k) {
    if (!produced(f.clock.global_fence(kWait).value())) bad.fetch_add(1);
    for (std::uint64_t i = 0; i < kSlots; ++i) {
      if (!produced(f.clock.get_local(i, kWait).value())) bad.fetch_add(1);
    }
  }
  threads[kSlots].join();
  threads[kSlots + 1].join();
  stop = true;
  for (std::uint64_t i = 0; i < kSlots; ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  std::vector<HlcReading> all(ticks[0]);
  all.insert(all.end(), ticks[1].begin(), ticks[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two ticks answered one reading";
}

// A participant stopped (alive) inside its step keeps its slot's section open for as
// long as it is stopped. Readers give up on the slot at the stall limit: get_local
// answers the reading as it stands, global_fence passes the slot by. Writers of the
// slot wait for the live writer, and their interrupt ends the wait with nothing done;
// quick looks answer Busy. register passes by a free slot the writer is inside (it
// broke the rule by writing there) rather than wait. Continued, the writer closes the
// sections. Continued after 30 s whatever happens, it bounds a wait that never ends.
TEST(FenceClock, AWriterStoppedInsideASlotHoldsNobodyForGood) {
  Fixture f(3);
  f.set_shared(kAhead);
  const auto a = f.clock.register_pid(10).value();
  const auto b = f.clock.register_pid(11).value();
  ASSERT_TRUE(f.clock.tick(a, kWait));
  ASSERT_TRUE(f.clock.merge(b, {kAhead + 5, 7}, kWait));
  auto open_section = [](FenceClockSlot& s) {
    std::atomic_ref(s.writer).store(HolderWide::mine());
    std::atomic_ref(s.version).fetch_add(1);
  };
  auto close_section = [](FenceClockSlot& s) {
    std::atomic_ref(s.version).fetch_add(1);
    std::atomic_ref(s.writer).store(0);
  };
  const pid_t writer = fork_child([&] {
    open_section(f.slot(b));
    open_section(f.slot(2));
    ::raise(SIGSTOP);
    close_section(f.slot(b));
    close_section(f.slot(2));
    return 0;
  });
  ASSERT_TRUE(wait_stopped(writer));
  ContinueAfter backstop(writer, std::chrono::seconds(30));

  // How the slot's readers and writers end (nothing: they answered).
  using Ends = std::vector<std::optional<SeqlockWaitEnd>>;
  const auto ended_by = [&](SeqlockWait wait) {
    return Ends{end_of(f.clock.get_local(b, wait)), end_of(f.clock.global_fence(wait)),
                end_of(f.clock.tick(b, wait)), end_of(f.clock.merge(b, {1, 1}, wait)),
                end_of(f.clock.unregister(b, wait))};
  };
  EXPECT_EQ(ended_by(SeqlockWait{}), Ends(5, SeqlockWaitEnd::Busy));
  StopAfter soon(std::chrono::milliseconds(100));
  const Interrupt stop(soon);
  EXPECT_EQ(ended_by(SeqlockWait{&stop}), Ends(5, SeqlockWaitEnd::Interrupted));
  EXPECT_EQ(f.clock.register_pid(12).error(), FenceClockError::full());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.clock.get_local(b, kWait).value(), (HlcReading{kAhead + 5, 8}));
  EXPECT_EQ(f.clock.global_fence(kWait).value(), (HlcReading{kAhead, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  backstop.done();
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(f.clock.global_fence(kWait).value(), (HlcReading{kAhead + 5, 8}));
  EXPECT_EQ(f.clock.register_pid(12).value(), 2u);
  EXPECT_TRUE(f.clock.unregister(b, kWait));
}

