#include "vrel/coordination/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "coordination/slot_waits.hpp"
#include "test_support.hpp"
#include "vrel/base/cpu_pause.hpp"
#include "vrel/files/file_kinds.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using namespace quenlor::testing;

namespace {

// Direct access to a slot of a table file, as a foreign writer would have it.
HeartbeatSlot& raw_slot(const MappedFile& m, std::uint64_t i) {
  return reinterpret_cast<HeartbeatSlot*>(m.base() + 64)[i];
}

constexpr std::uint64_t kSentinelEpoch = 0xDEAD'BEEF'0000'0000ull;
constexpr std::uint32_t kSentinelRole = 0xBADC0DE;

}  // namespace

TEST(Heartbeat, SlotsEpochsAndSnapshots) {
  ScratchDir dir;
  auto table = HeartbeatTable::create_or_attach(dir.file("hb"), 3);
  ASSERT_TRUE(table);
  HeartbeatTable& t = **table;
  EXPECT_EQ(t.global_epoch(), 0u);
  EXPECT_EQ(t.tick_global_epoch(), 1u);
  EXPECT_EQ(t.register_pid(11).value(), 0u);
  EXPECT_EQ(t.register_pid(12).value(), 1u);
  EXPECT_EQ(t.register_pid(13).value(), 2u);
  EXPECT_EQ(t.register_pid(14).error(), HeartbeatError::table_full());

  t.tick_global_epoch();
  t.tick_global_epoch();
  t.beat(1);
  auto s = t.snapshot(1, kWait).value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 12u);
  EXPECT_EQ(s->last_seen_epoch, 3u);
  EXPECT_EQ(t.snapshot(0, kWait).value()->last_seen_epoch, 1u);  // registered at epoch 1, never beaten

  ASSERT_TRUE(t.unregister(0, kWait));
  EXPECT_FALSE(t.snapshot(0, kWait).value());
  EXPECT_EQ(t.register_pid(15).value(), 0u);  // the freed slot is the first free one again
  EXPECT_EQ(t.snapshot(0, kWait).value()->last_seen_epoch, 3u);

  // Liveness by grace: slot 0 at 3, slot 1 at 3, slot 2 at 1; epoch 3.
  EXPECT_EQ(t.live_count(0, kWait).value(), 2u);
  EXPECT_EQ(t.live_count(2, kWait).value(), 3u);
  t.tick_global_epoch();
  EXPECT_EQ(t.live_count(0, kWait).value(), 0u);
  EXPECT_EQ(t.live_count(1, kWait).value(), 2u);
}

TEST(Heartbeat, AttachChecksTheLayout) {
  ScratchDir dir;
  ASSERT_TRUE(HeartbeatTable::create_or_attach(dir.file("hb"), 4));
  EXPECT_EQ(HeartbeatTable::open(dir.file("hb"), 8).error(), HeartbeatError::layout_mismatch());
  EXPECT_EQ(HeartbeatTable::create_or_attach(dir.file("hb"), 8).error(), HeartbeatError::layout_mismatch());
  EXPECT_EQ(HeartbeatTable::open(dir.file("hb"), 2).error(), HeartbeatError::layout_mismatch());
  EXPECT_EQ(HeartbeatTable::open(dir.file("none"), 4).error(), HeartbeatError::io(IoErrorKind::NotFound));
  EXPECT_EQ(HeartbeatError::io(IoErrorKind::NotFound).debug(), "IoError(NotFound)");
  EXPECT_EQ(HeartbeatError::table_full().debug(), "TableFull");
  // A longer file is accepted; only the table's own length is mapped.
  ::truncate(dir.file("hb").c_str(), 64 + 64 * 4 + 4096);
  EXPECT_TRUE(HeartbeatTable::open(dir.file("hb"), 4));
  // The largest capacity is the longest table a file can hold, never wrapped to a small file.
  EXPECT_EQ(file_kinds::heartbeat(HeartbeatTable::kMaxCapacity).length, kMaxFileLength - 63);
}

// A registration publishes its pid only with the version odd: no reader pairs
// the new pid with the epoch and role the previous holder left. One process
// registers and leaves over and over, poking sentinels into each slot it
// frees; threads of another process snapshot meanwhile.
TEST(Heartbeat, RegistrationsNeverShowTheNewPidWithTheOldHoldersFields) {
  ScratchDir dir;
  std::string path = dir.file("hb");
  auto table = HeartbeatTable::create_or_attach(path, 2);
  ASSERT_TRUE(table);
  SharedWithChildren<std::atomic<bool>> stop;
  SharedWithChildren<std::atomic<std::uint64_t>> cycles;
  pid_t churn = fork_child([&] {
    auto t = HeartbeatTable::open(path, 2);
    auto file = open_existing(path, file_kinds::heartbeat(2));
    if (!t || !file) return 10;
    while (!stop->load(std::memory_order_relaxed)) {
      auto slot = (*t)->register_pid(4242);
      if (!slot) return 11;
      if (!(*t)->unregister(*slot, kWait)) return 12;
      // What a departed holder leaves behind, poked while the slot is free.
      raw_slot(*file, *slot).last_seen_epoch.store(kSentinelEpoch, std::memory_order_relaxed);
      raw_slot(*file, *slot).role.store(kSentinelRole, std::memory_order_relaxed);
      cycles->fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  });
  std::atomic<std::uint64_t> mixed{0}, seen{0};
  // At least 300 ms, 2000 cycles and 100 registrations caught, whichever comes last
  // on a loaded machine (a registration stands for a moment only), within 20 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while ((std::chrono::steady_clock::now() < until || cycles->load() < 2000 || seen.load() < 100) &&
             std::chrono::steady_clock::now() < limit) {
        for (std::uint64_t i = 0; i < 2; ++i) {
          auto s = (*table)->snapshot(i, kWait).value();
          if (!s) continue;
          seen.fetch_add(1, std::memory_order_relaxed);
          if (s->last_seen_epoch == kSentinelEpoch || s->role == kSentinelRole) mixed.fetch_add(1);
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  stop->store(true);
  EXPECT_EQ(wait_child(churn), 0);
  EXPECT_EQ(mixed.load(), 0u);
  EXPECT_GE(seen.load(), 100u);
  EXPECT_GE(cycles->load(), 2000u);
}

// Threads registering, beating and leaving at once: every registration gets
// a slot of its own, and the table ends empty with every version even.
TEST(Heartbeat, ConcurrentRegistrationsTakeDistinctSlots) {
  ScratchDir dir;
  constexpr std::uint64_t kSlots = 4;
  auto table = HeartbeatTable::create_or_attach(dir.file("hb"), kSlots);
  ASSERT_TRUE(table);
  HeartbeatTable& t = **table;
  std::atomic<int> holders[kSlots] = {};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (std::uint32_t w = 1; w <= 6; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        auto slot = t.register_pid(w);
        if (!slot) continue;
        if (holders[*slot].fetch_add(1) != 0) overlaps.fetch_add(1);
        t.beat(*slot);
        if (t.snapshot(*slot, kWait).value()->pid != w) overlaps.fetch_add(1);
        holders[*slot].fetch_sub(1);
        EXPECT_TRUE(t.unregister(*slot, kWait));
        if (i % 64 == 0) t.tick_global_epoch();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  auto file = open_existing(dir.file("hb"), file_kinds::heartbeat(kSlots));
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    EXPECT_FALSE(t.snapshot(i, kWait).value());
    EXPECT_EQ((raw_slot(*file, i).claim.load() >> 32) % 2, 0u);
  }
}

// A table of two slots, slot 0 held by pid 7, and its file mapped once more, for a
// test to write a slot's words as another process would.
struct TwoSlots {
  ScratchDir dir;
  std::shared_ptr<HeartbeatTable> table = HeartbeatTable::create_or_attach(dir.file("hb"), 2).value();
  HeartbeatTable& t = *table;
  MappedFile file = open_existing(dir.file("hb"), file_kinds::heartbeat(2)).value();
  TwoSlots() { EXPECT_EQ(t.register_pid(7).value(), 0u); }
};

// A writer killed between its version steps: readers give up on the slot
// after the stall limit, and unregister finishes the slot in its place.
TEST(Heartbeat, AWriterThatDiedInsideASlotDoesNotHangItsReaders) {
  TwoSlots f;
  HeartbeatTable& t = f.t;
  // Version odd with the pid in place, as a register that died after its claim leaves it.
  raw_slot(f.file, 0).claim.store(std::uint64_t{3} << 32 | 99);
  EXPECT_FALSE(t.snapshot(0, kWait).value());
  EXPECT_EQ(t.live_count(100, kWait).value(), 0u);
  ASSERT_TRUE(t.unregister(0, kWait));
  EXPECT_EQ(raw_slot(f.file, 0).claim.load(), std::uint64_t{4} << 32);
  EXPECT_EQ(t.register_pid(8).value(), 0u);
}

// A slot left open by a writer whose process ended is not lost: register, finding
// no slot free, finishes it as its own registration; one left open by a live writer
// is left alone by register.
TEST(Heartbeat, RegisterTakesOverASlotLeftOpenByAnEndedWriter) {
  if (kSanitized) GTEST_SKIP() << "forks";
  ScratchDir dir;
  auto table = HeartbeatTable::create_or_attach(dir.file("hb"), 1);
  ASSERT_TRUE(table);
  HeartbeatTable& t = **table;
  auto file = open_existing(dir.file("hb"), file_kinds::heartbeat(1));
  const pid_t ended = fork_child([] { return 0; });
  ASSERT_EQ(wait_child(ended), 0);
  // A live writer names itself by pid and start, as a writer does.
  SharedWithChildren<std::atomic<std::uint32_t>> live_name;
  const pid_t live = fork_child([&]() -> int {
    live_name->store(seqlock_own_name());
    for (;;) ::pause();
  });
  for (int i = 0; i < 10000 && live_name->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  raw_slot(*file, 0).in_flight.store(5);
  raw_slot(*file, 0).claim.store(std::uint64_t{5} << 32 | live_name->load());
  EXPECT_EQ(t.register_pid(21).error(), HeartbeatError::table_full());
  // Ended, or named by the pid alone (a damaged word: this one names init, which lives
  // for ever): taken over.
  for (const std::uint32_t gone : {static_cast<std::uint32_t>(ended), 1u}) {
    raw_slot(*file, 0).claim.store(std::uint64_t{5} << 32 | gone);
    EXPECT_EQ(t.register_pid(21).value(), 0u);
    EXPECT_EQ(raw_slot(*file, 0).claim.load(), std::uint64_t{6} << 32 | 21);
    ASSERT_TRUE(t.snapshot(0, kWait).value());
    EXPECT_EQ(t.snapshot(0, kWait).value()->in_flight, 0u);
  }
  ::kill(live, SIGKILL);
  wait_child(live);
}

// A participant stopped (alive) inside a slot's register holds the slot open for as
// long as it is stopped. Readers give up on the slot at the stall limit and read it
// free, as the register has not taken it yet; unregister waits for the live writer,
// and its interrupt ends the wait with nothing done; quick looks answer Busy. Once
// continued, the register completes. The writer is continued after 30 s whatever
// happens, which bounds a wait that never gives up.
TEST(Heartbeat, AWriterStoppedInsideASlotHoldsNobodyForGood) {
  TwoSlots f;
  HeartbeatTable& t = f.t;
  auto& claim = raw_slot(f.file, 1).claim;
  // Slot 1 opened as a register opens it (the version odd, the writer named by its pid
  // and start), then the writer stops; continued, it closes the slot held by pid 77.
  const pid_t writer = fork_child([&claim] {
    claim.store(std::uint64_t{1} << 32 | seqlock_own_name());
    ::raise(SIGSTOP);
    claim.store(std::uint64_t{2} << 32 | 77);
    return 0;
  });
  ASSERT_TRUE(wait_stopped(writer));
  const std::uint64_t open = claim.load();
  ContinueAfter backstop(writer, std::chrono::seconds(30));

  // How a read, a count and an unregister of the slot end (nothing: they answered).
  using Ends = std::vector<std::optional<SeqlockWaitEnd>>;
  const auto ended_by = [&](SeqlockWait wait) {
    return Ends{end_of(t.snapshot(1, wait)), end_of(t.live_count(10, wait)), end_of(t.unregister(1, wait))};
  };
  EXPECT_EQ(ended_by(SeqlockWait{}), Ends(3, SeqlockWaitEnd::Busy));
  StopAfter soon(std::chrono::milliseconds(100));
  const Interrupt stop(soon);
  EXPECT_EQ(ended_by(SeqlockWait{&stop}), Ends(3, SeqlockWaitEnd::Interrupted));
  EXPECT_EQ(claim.load(), open);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.snapshot(1, kWait).value(), std::nullopt);
  EXPECT_EQ(t.live_count(10, kWait).value(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(claim.load(), open);  // still stopped inside

  backstop.done();
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(t.snapshot(1, kWait).value()->pid, 77u);
  EXPECT_TRUE(t.unregister(1, kWait));
  EXPECT_EQ(t.snapshot(1, kWait).value(), std::nullopt);
}

// Two processes race for the last free slot: exactly one of them gets it.
TEST(Heartbeat, TwoProcessesRaceForTheLastSlot) {
  ScratchDir dir;
  std::string path = dir.file("hb");
  auto table = HeartbeatTable::create_or_attach(path, 2);
  ASSERT_TRUE(table);
  ASSERT_TRUE((*table)->register_pid(1));
  SharedWithChildren<std::atomic<int>> go;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    kids.push_back(fork_child([&] {
      auto mine = HeartbeatTable::open(path, 2);
      if (!mine) return 10;
      while (go->load() == 0) cpu_pause();
      auto slot = (*mine)->register_pid(static_cast<std::uint32_t>(::getpid()));
      if (slot) return *slot == 1 ? 0 : 11;
      return slot.error() == HeartbeatError::table_full() ? 1 : 12;
    }));
  }
  go->store(1);
  int a = wait_child(kids[0]), b = wait_child(kids[1]);
  EXPECT_EQ(a + b, 1) << a << " " << b;
}
