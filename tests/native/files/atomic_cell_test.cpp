/*
 * Checks an atomic integer of 4 or 8 bytes that lives in a file, first as a bare cell with its
 * rules for creating and opening, then through a handle that takes the cell over and applies each
 * operation with a chosen memory ordering. Threads share one handle and the final value is
 * compared with the sum of their additions. The last test reads back the records that operations
 * leave in the handle's observation ring.
 */
#include "vrel/files/atomic_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.hpp"

using namespace quenlor;
using namespace quenlor::testing;

TEST(AtomicCell, WidthsAndAttachRules) {
  ScratchDir dir;
  auto narrow = AtomicCell::create_or_attach(dir.file("n"), 4, 0x1'0000'0005ull);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->u32().load(), 5u);  // a 4-byte cell keeps the low half
  // The width belongs to the file's layout, so neither creating nor opening with 8 bytes may
  // attach to a 4-byte cell.
  EXPECT_EQ(AtomicCell::create_or_attach(dir.file("n"), 8, 0).error(), AttachError::layout_mismatch());
  EXPECT_EQ(AtomicCell::open(dir.file("n"), 8).error(), AttachError::layout_mismatch());

  auto wide = AtomicCell::create_or_attach(dir.file("w"), 8, 9);
  ASSERT_TRUE(wide);
  EXPECT_EQ(AtomicCell::create_or_attach(dir.file("w"), 8, 5)->u64().load(), 9u);  // init only builds
  EXPECT_EQ(AtomicCell::open(dir.file("none"), 8).error(), AttachError::io(IoErrorKind::NotFound));
}

TEST(AtomicCell, OrderingTable) {
  using O = MemoryOrdering;
  using K = AtomicOpKind;
  struct Case { K op; O ordering; const char* refusal; };
  const Case refused[] = {
      {K::Load, O::Release, "there is no such thing as a release load"},
      {K::Load, O::AcqRel, "there is no such thing as an acquire-release load"},
      {K::Store, O::Acquire, "there is no such thing as an acquire store"},
      {K::Store, O::AcqRel, "there is no such thing as an acquire-release store"},
  };
  int refusals = 0;
  // Walks all 20 pairs of operation and ordering; the 16 not listed above must be accepted, which
  // a null answer means.
  for (K op : {K::Load, K::Store, K::ReadModifyWrite, K::CompareExchange}) {
    for (O o : {O::Relaxed, O::Acquire, O::Release, O::AcqRel, O::SeqCst}) {
      const char* why = refused_ordering(op, o);
      const Case* expected = nullptr;
      for (const Case& c : refused) {
        if (c.op == op && c.ordering == o) expected = &c;
      }
      if (expected) {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, expected->refusal);
        ++refusals;
      } else {
        EXPECT_EQ(why, nullptr);
      }
    }
  }
  // Shows that every row of the table was met once, so none of the expected refusals went
  // unchecked.
  EXPECT_EQ(refusals, 4);
  EXPECT_EQ(parse_memory_ordering("acq_rel"), O::AcqRel);
  // Names match exactly: capitals, a hyphen, a trailing space and the empty string are all
  // refused.
  for (const char* bad : {"SEQ_CST", "seq-cst", "", "consume", "relaxed "}) EXPECT_FALSE(parse_memory_ordering(bad));
}

TEST(AtomicCell, HandleOperationsFromThreads) {
  ScratchDir dir;
  auto cell = AtomicCell::create_or_attach(dir.file("a"), 8, 0);
  ASSERT_TRUE(cell);
  AtomicHandle a(std::move(*cell));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) a.fetch(AtomicHandle::Fetch::Add, 1, MemoryOrdering::Relaxed);
      // Adds 2 a thousand times, so each thread contributes 10000 + 2000 and the four together
      // 48000.
      a.fetch_add_many(1000, 2, MemoryOrdering::SeqCst);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.load(MemoryOrdering::Acquire), 4u * (10000 + 2000));

  a.store(1, MemoryOrdering::Release);
  // The answer is the value found, whether or not the exchange happened: 1 against an expected 3
  // means nothing was written, and 1 against an expected 1 means the 2 went in.
  EXPECT_EQ(a.compare_exchange(3, 9, MemoryOrdering::Relaxed), 1u);
  EXPECT_EQ(a.compare_exchange(1, 2, MemoryOrdering::Release), 1u);
  EXPECT_EQ(a.peek(), 2u);
  // An empty batch answers 0 rather than the cell's current 2, and leaves the cell alone.
  EXPECT_EQ(a.fetch_add_many(0, 5, MemoryOrdering::SeqCst), 0u);
  EXPECT_EQ(a.peek(), 2u);
}

// A run told to stop ends between two whole additions within milliseconds, while
// another thread keeps adding: the value is exactly what both made.
TEST(AtomicCell, InterruptedRunKeepsWholeAdditions) {
  ScratchDir dir;
  auto cell = AtomicCell::create_or_attach(dir.file("a"), 8, 0);
  ASSERT_TRUE(cell);
  AtomicHandle a(std::move(*cell));
  std::atomic<bool> stop{false};
  auto check = [&] { return stop.load(); };
  Interrupt interrupt(check);
  // A plain integer is enough because only the neighbour touches it until the join, and it is read
  // here only afterwards.
  std::uint64_t other = 0;
  std::thread neighbour([&] {
    for (; other < 200000; ++other) a.fetch(AtomicHandle::Fetch::Add, 3, MemoryOrdering::Relaxed);
    stop.store(true);
  });
  std::uint64_t added = 0;
  // The count of 2 to the 40th is far more than can finish before the neighbour sets stop. The
  // answer is the value before the run's first addition, when only the neighbour's threes were in,
  // so it divides by 3.
  EXPECT_EQ(a.fetch_add_many(std::uint64_t{1} << 40, 5, MemoryOrdering::SeqCst, interrupt, &added) % 3, 0u);
  neighbour.join();
  const std::uint64_t v = a.load(MemoryOrdering::Acquire);
  EXPECT_GT(added, 0u) << "the run made additions before it stopped";
  EXPECT_EQ(v, 3 * other + 5 * added) << "it says how many additions it made";
}

// Once its ring is registered, every operation leaves one record of its kind; a
// failed compare-exchange is marked contended, and an empty batch records nothing.
TEST(AtomicCell, OperationsRecordTheirKinds) {
  ScratchDir dir;
  auto cell = AtomicCell::create_or_attach(dir.file("a"), 8, 1);
  ASSERT_TRUE(cell);
  AtomicHandle a(std::move(*cell));
  observation_ring_register(a.observed().ring);
  using O = MemoryOrdering;
  a.load(O::SeqCst);
  a.store(2, O::SeqCst);
  a.fetch(AtomicHandle::Fetch::Xor, 1, O::SeqCst);
  a.swap(5, O::SeqCst);
  // The cell went from 1 to 2, then 3 by the xor, then 5 by the swap, so expecting 0 fails and
  // gives the contended record.
  a.compare_exchange(0, 1, O::SeqCst);
  a.fetch_add_many(0, 1, O::SeqCst);
  a.fetch_add_many(2, 1, O::SeqCst);
  a.peek();
  struct Want { std::uint16_t kind, flags; };
  // Records come out in call order. With nothing from the empty batch, the two 3s near the end
  // belong to the batch of two, one for each addition, and the last 1 is the peek, recorded as a
  // load.
  const Want want[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, kObservedContended}, {3, 0}, {3, 0}, {1, 0}};
  for (const Want& w : want) {
    auto got = observation_ring_take(a.observed().ring);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->op_kind, w.kind);
    EXPECT_EQ(got->flags, w.flags);
    EXPECT_EQ(got->value, 0u);
  }
  EXPECT_FALSE(observation_ring_take(a.observed().ring));
}
