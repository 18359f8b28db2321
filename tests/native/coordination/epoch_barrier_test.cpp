#include "vrel/coordination/epoch_barrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using Outcome = EpochBarrier::Outcome;

namespace {

const Interrupt never{};

struct Fixture {
  ScratchDir dir;
  std::shared_ptr<HeartbeatTable> table;
  std::optional<EpochBarrier> barrier;

  explicit Fixture(std::uint64_t slots = 4) {
    table = HeartbeatTable::create_or_attach(dir.file("hb"), slots).value();
    barrier.emplace(EpochBarrier::create_or_attach(dir.file("bar"), table, 3).value());
  }
  EpochBarrier::Deadline in(std::chrono::milliseconds ms) const { return std::chrono::steady_clock::now() + ms; }
  void set_state(BarrierState s) {
    auto cell = AtomicCell::open(dir.file("bar.state.bin"), 8);
    cell->u64().store(EpochBarrier::pack(s));
  }
};

}  // namespace

TEST(EpochBarrier, StateFileAndErrors) {
  ScratchDir dir;
  auto table = HeartbeatTable::create_or_attach(dir.file("hb"), 2).value();
  EXPECT_EQ(EpochBarrier::open(dir.file("bar"), table, 3).error(),
            EpochBarrierError::cell(AttachError::io(IoErrorKind::NotFound)));
  ASSERT_TRUE(EpochBarrier::create_or_attach(dir.file("bar"), table, 3));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bar.state.bin", "hb"}));  // nothing at the path itself
  EXPECT_TRUE(EpochBarrier::open(dir.file("bar"), table, 3));
  // No final name to put ".state.bin" after: refused before any file is made.
  for (const char* bad : {"/", "/tmp/.."}) {
    EXPECT_EQ(EpochBarrier::create_or_attach(bad, table, 3).error(),
              EpochBarrierError::cell(AttachError::io(IoErrorKind::InvalidInput)));
  }
  EXPECT_EQ(EpochBarrierError::cell(AttachError::io(IoErrorKind::NotFound)).debug(), "Atomic(IoError(NotFound))");
  EXPECT_EQ(EpochBarrierError::cell(AttachError::layout_mismatch()).debug(), "Atomic(LayoutMismatch)");
  EXPECT_EQ(EpochBarrierError::no_live_peers().debug(), "NoLivePeers");
}

TEST(EpochBarrier, QuorumsTimeoutsAndEpochsAhead) {
  Fixture f;
  EpochBarrier& b = *f.barrier;
  EXPECT_EQ(b.wait(0, std::nullopt, 0, never), Outcome::Opened);  // quorum 0 opens at once
  EXPECT_EQ(b.state(), (BarrierState{1, 0}));
  EXPECT_EQ(b.wait(0, std::nullopt, std::nullopt, never), Outcome::Opened);  // already past: no arrival
  EXPECT_EQ(b.state(), (BarrierState{1, 0}));

  EXPECT_EQ(b.wait(1, f.in(std::chrono::milliseconds(30)), 2, never), Outcome::TimedOut);
  EXPECT_EQ(b.state(), (BarrierState{1, 1}));  // the arrival stays counted
  EXPECT_EQ(b.wait(1, std::nullopt, std::nullopt, never), Outcome::NoLivePeers);
  EXPECT_EQ(b.state(), (BarrierState{1, 2}));

  EXPECT_EQ(b.wait(5, f.in(std::chrono::milliseconds(30)), std::nullopt, never), Outcome::TimedOut);
  EXPECT_EQ(b.state(), (BarrierState{1, 2}));  // never reached epoch 5, so never arrived

  int asked = 0;
  auto third_time = [&] { return ++asked == 3; };
  EXPECT_EQ(b.wait(1, std::nullopt, 9, Interrupt(third_time)), Outcome::Interrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(b.state(), (BarrierState{1, 3}));  // the arrival stays counted
}

// A barrier counted by heartbeats: two live slots, two waiters, one opening.
TEST(EpochBarrier, LivePeersOpenTheBarrier) {
  Fixture f;
  ASSERT_TRUE(f.table->register_pid(1));
  ASSERT_TRUE(f.table->register_pid(2));
  EXPECT_EQ(f.barrier->live_peers(SeqlockWait{&never}).value(), 2u);
  std::atomic<int> opened{0};
  std::thread other([&] { opened += f.barrier->wait(0, f.in(std::chrono::seconds(20)), std::nullopt, never) == Outcome::Opened; });
  opened += f.barrier->wait(0, f.in(std::chrono::seconds(20)), std::nullopt, never) == Outcome::Opened;
  other.join();
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(f.barrier->state(), (BarrierState{1, 0}));
}

// Epoch 4294967295 has no next epoch: its opening saturates the arrivals, and
// every waiter of it (and of any later call) answers opened.
TEST(EpochBarrier, TheLastEpochOpensForGood) {
  Fixture f;
  f.set_state({EpochBarrier::kLastEpoch, 0});
  EpochBarrier& b = *f.barrier;
  std::atomic<int> opened{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      opened += b.wait(EpochBarrier::kLastEpoch, f.in(std::chrono::seconds(20)), 3, never) == Outcome::Opened;
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(opened.load(), 3);
  EXPECT_EQ(b.state(), (BarrierState{EpochBarrier::kLastEpoch, EpochBarrier::kSaturated}));
  EXPECT_EQ(b.wait(EpochBarrier::kLastEpoch, std::nullopt, 100, never), Outcome::Opened);
  EXPECT_EQ(b.wait(7, std::nullopt, 100, never), Outcome::Opened);
  EXPECT_FALSE(EpochBarrier::open_past({EpochBarrier::kLastEpoch, 5}, EpochBarrier::kLastEpoch));
}

// Threads meet cycle after cycle; nobody leaves epoch e before all have arrived at it.
TEST(EpochBarrier, ThreadsMeetEveryCycle) {
  Fixture f;
  constexpr int kThreads = 4, kCycles = 2000;
  std::atomic<std::uint64_t> arrivals{0};
  std::atomic<int> early{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::uint32_t e = 0; e < kCycles; ++e) {
        arrivals.fetch_add(1);
        if (f.barrier->wait(e, f.in(std::chrono::seconds(30)), kThreads, never) != Outcome::Opened) {
          failed.fetch_add(1);
          return;
        }
        if (arrivals.load() < std::uint64_t{kThreads} * (e + 1)) early.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(f.barrier->state(), (BarrierState{kCycles, 0}));
}

// Four processes, each holding and beating a heartbeat slot, run 10,000 cycles
// counted by live peers.
TEST(EpochBarrier, FourProcessesRunTenThousandCycles) {
  Fixture f;
  constexpr int kProcs = 4;
  constexpr std::uint32_t kCycles = 10'000;
  SharedWithChildren<std::atomic<std::uint64_t>> arrivals;
  SharedWithChildren<std::atomic<int>> registered;
  const std::string hb = f.dir.file("hb"), bar = f.dir.file("bar");
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    kids.push_back(fork_child([&] {
      auto table = HeartbeatTable::open(hb, 4);
      if (!table) return 10;
      auto b = EpochBarrier::open(bar, *table, 3);
      if (!b) return 11;
      auto slot = (*table)->register_pid(static_cast<std::uint32_t>(::getpid()));
      if (!slot) return 12;
      registered->fetch_add(1);
      while (registered->load() < kProcs) std::this_thread::yield();
      for (std::uint32_t e = 0; e < kCycles; ++e) {
        (*table)->beat(*slot);
        arrivals->fetch_add(1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (b->wait(e, deadline, std::nullopt, never) != Outcome::Opened) return 13;
        if (arrivals->load() < std::uint64_t{kProcs} * (e + 1)) return 14;  // left before all arrived
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
  EXPECT_EQ(f.barrier->state(), (BarrierState{kCycles, 0}));
}

// A participant stopped (alive) inside its register leaves its heartbeat slot open
// for as long as it is stopped, and the count of live peers waits for a slot under
// way up to the stall limit: a wait counted by live peers answers TimedOut at its
// deadline all the same, an unlimited one stops when its caller asks, and one that
// waits on opens once the count has passed the slot by, the writer still stopped.
// Continued after 20 s whatever happens, the writer bounds a wait that never gives up.
TEST(EpochBarrier, AWaitAnswersAtItsDeadlineWhileAStoppedWriterHoldsASlotOpen) {
  Fixture f;
  ASSERT_TRUE(f.table->register_pid(1));  // slot 0, a live peer
  auto file = open_existing(f.dir.file("hb"), file_kinds::heartbeat(4));
  ASSERT_TRUE(file);
  auto& claim = reinterpret_cast<HeartbeatSlot*>(file->base() + 64)[1].claim;
  // Slot 1 opened as a register opens it (the version odd, the writer named by its
  // pid and start), then the writer stops; continued, it closes the slot free.
  const pid_t writer = fork_child([&claim] {
    claim.store(std::uint64_t{1} << 32 | seqlock_own_name());
    ::raise(SIGSTOP);
    claim.store(std::uint64_t{2} << 32);
    return 0;
  });
  ASSERT_TRUE(wait_stopped(writer));
  ContinueAfter backstop(writer, std::chrono::seconds(20));
  const std::uint64_t open = claim.load();
  // Each answer came with the writer still stopped inside (the backstop had not
  // continued it), well before the backstop's time.
  auto timed = [&](const char* what, auto&& wait, Outcome want) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(), want) << what;
    EXPECT_EQ(claim.load(), open) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << what;
  };
  timed("timed", [&] { return f.barrier->wait(0, f.in(std::chrono::milliseconds(50)), std::nullopt, never); },
        Outcome::TimedOut);
  StopAfter soon(std::chrono::milliseconds(100));
  timed("stopped", [&] { return f.barrier->wait(0, std::nullopt, std::nullopt, Interrupt(soon)); },
        Outcome::Interrupted);
  timed("waited on", [&] { return f.barrier->wait(0, std::nullopt, std::nullopt, never); }, Outcome::Opened);
  backstop.done();
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(f.barrier->live_peers(SeqlockWait{&never}).value(), 1u);
}
