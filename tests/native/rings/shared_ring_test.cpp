#include "vrel/rings/shared_ring.hpp"

#include "test_support.hpp"
#include "vrel/base/interrupt.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace quenlor;
namespace qt = quenlor::testing;

namespace {

// A ring in anonymous shared memory, so forked children see the same ring.
struct SharedMemoryRing {
  explicit SharedMemoryRing(std::uint64_t capacity, std::size_t extra = 0)
      : length(*SharedRingLayout::bytes_for(capacity) + extra) {
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    SharedRingView::initialize(base, capacity);
    ring = SharedRingView(base, capacity);
  }
  ~SharedMemoryRing() { munmap(base, length); }
  // Bytes after the ring, for the children's reports.
  std::uint8_t* extra() const { return static_cast<std::uint8_t*>(base) + *SharedRingLayout::bytes_for(ring.capacity()); }

  std::size_t length;
  void* base = nullptr;
  SharedRingView ring;
};

// An item that names its producer and its number within that producer's run.
struct Tagged {
  std::uint32_t producer;
  std::uint64_t number;
};
SlotPayload tagged(std::uint32_t producer, std::uint64_t number) {
  SlotPayload p{};
  std::memcpy(p.data(), &producer, 4);
  std::memcpy(p.data() + 8, &number, 8);
  return p;
}
Tagged untag(const SlotPayload& p) {
  Tagged t;
  std::memcpy(&t.producer, p.data(), 4);
  std::memcpy(&t.number, p.data() + 8, 8);
  return t;
}

}  // namespace

TEST(SharedRing, FreshLayout) {
  SharedMemoryRing m(4);
  const auto* b = static_cast<const std::uint8_t*>(m.base);
  const std::uint8_t magic[8] = {0x01, 0, 0, 0, 'F', 'M', 'R', 'Z'};
  EXPECT_EQ(std::memcmp(b, magic, 8), 0);
  std::uint64_t v;
  std::memcpy(&v, b + 8, 8);
  EXPECT_EQ(v, 4u);
  std::memcpy(&v, b + 16, 8);
  EXPECT_EQ(v, 64u);
  for (int off = 24; off < 192; ++off) EXPECT_EQ(b[off], 0) << off;
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(m.ring.slot_sequence(i), i);
  EXPECT_EQ(m.length, 192u + 64 * 4);
}

TEST(SharedRing, CapacityRuleAndSize) {
  for (std::uint64_t ok : {2ull, 4ull, 1024ull, 1ull << 40}) EXPECT_TRUE(SharedRingLayout::capacity_valid(ok)) << ok;
  for (std::uint64_t bad : {0ull, 1ull, 12ull, 1000ull, (1ull << 40) + 2}) EXPECT_FALSE(SharedRingLayout::capacity_valid(bad)) << bad;
  EXPECT_EQ(SharedRingLayout::bytes_for(1024), 192u + 64 * 1024);
  EXPECT_FALSE(SharedRingLayout::bytes_for(1ull << 57).has_value());  // 64 x 2^57 passes 2^63
  EXPECT_TRUE(SharedRingLayout::bytes_for(1ull << 56).has_value());
}

TEST(SharedRing, HeaderChecks) {
  SharedMemoryRing m(8);
  auto* b = static_cast<std::uint8_t*>(m.base);
  EXPECT_TRUE(SharedRingView::holds_ring(b, m.length, 8));
  EXPECT_TRUE(SharedRingView::holds_ring(b, m.length + 64, 8));  // a longer mapping is fine
  EXPECT_FALSE(SharedRingView::holds_ring(b, m.length - 1, 8));  // shorter than the ring
  EXPECT_FALSE(SharedRingView::holds_ring(b, m.length, 4));      // another capacity
  EXPECT_FALSE(SharedRingView::holds_ring(b, m.length, 1ull << 60));
  // A forged header whose geometry no ring has: refused, whatever it claims.
  for (std::uint64_t forged : {0ull, 1ull, 12ull}) {
    std::memcpy(b + 8, &forged, 8);
    EXPECT_FALSE(SharedRingView::holds_ring(b, m.length, forged)) << forged;
  }
  const std::uint64_t eight = 8;
  std::memcpy(b + 8, &eight, 8);
  b[16] = 56;  // another slot size
  EXPECT_FALSE(SharedRingView::holds_ring(b, m.length, 8));
  b[16] = 64;
  b[0] = 2;  // another version
  EXPECT_FALSE(SharedRingView::holds_ring(b, m.length, 8));
}

TEST(SharedRing, FullEmptyAndOrder) {
  for (std::uint64_t capacity : {2ull, 1024ull}) {
    SharedMemoryRing m(capacity);
    SlotPayload out;
    EXPECT_FALSE(m.ring.try_recv(out));
    for (std::uint64_t i = 0; i < capacity; ++i) ASSERT_TRUE(m.ring.try_send(tagged(0, i)));
    EXPECT_FALSE(m.ring.try_send(tagged(0, capacity)));
    EXPECT_EQ(m.ring.enqueue_position(), capacity);  // a full answer changes nothing
    ASSERT_TRUE(m.ring.try_recv(out));
    EXPECT_EQ(untag(out).number, 0u);
    EXPECT_TRUE(m.ring.try_send(tagged(0, capacity)));
    for (std::uint64_t i = 1; i <= capacity; ++i) {
      ASSERT_TRUE(m.ring.try_recv(out));
      EXPECT_EQ(untag(out).number, i);
    }
    EXPECT_FALSE(m.ring.try_recv(out));
  }
}

TEST(SharedRing, SequencesAcrossLaps) {
  SharedMemoryRing m(4);
  SlotPayload out;
  const std::uint64_t laps = 1000;
  for (std::uint64_t lap = 0; lap < laps; ++lap) {
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(m.ring.try_send(tagged(1, lap * 4 + i)));
    for (std::uint64_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(m.ring.try_recv(out));
      ASSERT_EQ(untag(out).number, lap * 4 + i);
    }
  }
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(m.ring.slot_sequence(i), i + laps * 4);
  EXPECT_EQ(m.ring.enqueue_position(), laps * 4);
  EXPECT_EQ(m.ring.dequeue_position(), laps * 4);
}

TEST(SharedRing, ItemRecords) {
  SharedMemoryRing m(4);
  std::uint8_t full[52];
  for (int i = 0; i < 52; ++i) full[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(m.ring.try_send(ItemRecord::of(full)));
  ASSERT_TRUE(m.ring.try_send(ItemRecord::of({})));
  ItemRecord r;
  ASSERT_TRUE(m.ring.try_recv(r));
  ASSERT_TRUE(r.valid());
  ASSERT_EQ(r.item().size(), 52u);
  EXPECT_EQ(std::memcmp(r.item().data(), full, 52), 0);
  ASSERT_TRUE(m.ring.try_recv(r));
  EXPECT_TRUE(r.valid());
  EXPECT_EQ(r.item().size(), 0u);

  // The tail of a short item is zero in the slot.
  ASSERT_TRUE(m.ring.try_send(ItemRecord::of(std::span(full, 3))));
  const std::uint8_t* slot = static_cast<std::uint8_t*>(m.base) + 192 + 64 * 2;
  for (int i = 12 + 3; i < 64; ++i) EXPECT_EQ(slot[i], 0) << i;
}

TEST(SharedRing, OverlongRecordIsConsumedAndTheNextArrives) {
  SharedMemoryRing m(4);
  const std::uint8_t a[] = {1, 2, 3};
  ASSERT_TRUE(m.ring.try_send(ItemRecord::of(a)));
  ASSERT_TRUE(m.ring.try_send(ItemRecord::of(a)));
  // Another writer of the file forged the first record's length.
  std::uint32_t forged = 53;
  std::memcpy(static_cast<std::uint8_t*>(m.base) + 192 + 8, &forged, 4);
  ItemRecord r;
  ASSERT_TRUE(m.ring.try_recv(r));
  EXPECT_FALSE(r.valid());
  EXPECT_TRUE(r.item().empty());
  ASSERT_TRUE(m.ring.try_recv(r));
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.item().size(), 3u);
  EXPECT_EQ(m.ring.slot_sequence(0), 4u);  // the forged slot was freed for the next lap
}

TEST(SharedRing, StalledProducerHidesLaterItems) {
  SharedMemoryRing m(4);
  auto stalled = m.ring.claim_send();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(m.ring.try_send(tagged(2, 1)));  // position 1, published
  SlotPayload out;
  EXPECT_FALSE(m.ring.try_recv(out));  // position 0 is claimed but not published
  auto zero = tagged(2, 0);
  m.ring.publish(*stalled, zero.data());
  ASSERT_TRUE(m.ring.try_recv(out));
  EXPECT_EQ(untag(out).number, 0u);
  ASSERT_TRUE(m.ring.try_recv(out));
  EXPECT_EQ(untag(out).number, 1u);
}

TEST(SharedRing, StalledConsumerFillsTheRing) {
  SharedMemoryRing m(2);
  ASSERT_TRUE(m.ring.try_send(tagged(0, 0)));
  auto stalled = m.ring.claim_recv();
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(m.ring.try_send(tagged(0, 1)));
  EXPECT_FALSE(m.ring.try_send(tagged(0, 2)));  // wrapped onto the slot still being read
  SlotPayload out;
  m.ring.release(*stalled, out.data());
  EXPECT_TRUE(m.ring.try_send(tagged(0, 2)));
}

// A slot ahead of the position that maps to it, while the position stays put,
// is nothing a sound ring shows: its sequence words were damaged. Both sides
// answer (full, empty) rather than spin; a child runs them, so that spinning
// fails the test instead of hanging it.
TEST(SharedRing, DamagedSequenceAnswersInsteadOfSpinning) {
  SharedMemoryRing m(4);
  const std::uint64_t ahead = 7;
  std::memcpy(static_cast<std::uint8_t*>(m.base) + SharedRingLayout::kHeaderBytes, &ahead, 8);  // slot 0
  pid_t child = qt::fork_child([&] {
    SlotPayload p{};
    return m.ring.try_send(p) || m.ring.try_recv(p) ? 1 : 0;
  });
  EXPECT_EQ(qt::wait_child(child, std::chrono::seconds(10)), 0);
  EXPECT_EQ(m.ring.enqueue_position(), 0u);
  EXPECT_EQ(m.ring.dequeue_position(), 0u);
}

// Producers and consumers on threads: nothing lost, nothing twice, and each
// consumer sees each producer's items in the producer's order.
TEST(SharedRing, ThreadsKeepEveryItemOnceAndInOrder) {
  constexpr std::uint32_t kProducers = 4, kConsumers = 4;
  constexpr std::uint64_t kPerProducer = 100000;
  SharedMemoryRing m(64);
  std::vector<std::vector<std::uint8_t>> seen(kProducers, std::vector<std::uint8_t>(kPerProducer, 0));
  std::atomic<std::uint64_t> taken{0};
  std::atomic<bool> order_ok{true};
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        auto item = tagged(p, i);
        while (!m.ring.try_send(item)) std::this_thread::yield();
      }
    });
  }
  std::vector<std::vector<std::uint8_t>> per_consumer(kConsumers);
  for (std::uint32_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<std::int64_t> last(kProducers, -1);
      SlotPayload out;
      while (taken.load(std::memory_order_relaxed) < kProducers * kPerProducer) {
        if (!m.ring.try_recv(out)) {
          std::this_thread::yield();
          continue;
        }
        Tagged t = untag(out);
        if (t.producer >= kProducers || t.number >= kPerProducer ||
            static_cast<std::int64_t>(t.number) <= last[t.producer]) {
          order_ok = false;
        } else {
          last[t.producer] = static_cast<std::int64_t>(t.number);
          // Each (producer, number) is taken by exactly one consumer, so the
          // increments never race.
          ++seen[t.producer][t.number];
        }
        taken.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(order_ok.load());
  for (std::uint32_t p = 0; p < kProducers; ++p)
    for (std::uint64_t i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], 1) << p << " " << i;
}

// The same across processes: forked producers and consumers on one ring in
// shared memory, each consumer reporting into a table beside the ring.
TEST(SharedRing, ForkedProcessesKeepEveryItemOnceAndInOrder) {
  constexpr std::uint32_t kProducers = 2, kConsumers = 2;
  constexpr std::uint64_t kPerProducer = 100000;
  // Report area: a taken counter, then one count byte per (producer, number).
  SharedMemoryRing m(256, 64 + kProducers * kPerProducer);
  auto* taken = reinterpret_cast<std::uint64_t*>(m.extra());
  std::uint8_t* seen = m.extra() + 64;

  std::vector<pid_t> children;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    children.push_back(qt::fork_child([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        auto item = tagged(p, i);
        while (!m.ring.try_send(item)) sched_yield();
      }
      return 0;
    }));
  }
  for (std::uint32_t c = 0; c < kConsumers; ++c) {
    children.push_back(qt::fork_child([&] {
      std::int64_t last[kProducers] = {-1, -1};
      SlotPayload out;
      std::atomic_ref<std::uint64_t> count(*taken);
      while (count.load() < kProducers * kPerProducer) {
        if (!m.ring.try_recv(out)) {
          sched_yield();
          continue;
        }
        Tagged t = untag(out);
        if (t.producer >= kProducers || t.number >= kPerProducer) return 2;
        if (static_cast<std::int64_t>(t.number) <= last[t.producer]) return 3;
        last[t.producer] = static_cast<std::int64_t>(t.number);
        ++seen[t.producer * kPerProducer + t.number];
        count.fetch_add(1);
      }
      return 0;
    }));
  }
  for (pid_t pid : children) EXPECT_EQ(qt::wait_child(pid), 0) << "child " << pid;
  for (std::uint64_t i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(SharedRingHandle, CreatorsRefuseABadCapacity) {
  qt::ScratchDir dir;
  for (std::uint64_t bad : {0ull, 1ull, 12ull}) {
    EXPECT_THROW((void)SharedRing::new_anonymous(bad), std::invalid_argument);
    EXPECT_THROW((void)SharedRing::create_file(dir.file("r"), bad), std::invalid_argument);
  }
  try {
    (void)SharedRing::new_anonymous(3);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "capacity must be pow2 >= 2");
  }
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SharedRingHandle, AnonymousRingWorks) {
  auto ring = SharedRing::new_anonymous(2);
  ASSERT_TRUE(ring.has_value());
  SlotPayload in{}, out{};
  in[55] = 7;
  EXPECT_TRUE(ring->try_send(in));
  EXPECT_TRUE(ring->try_send(in));
  EXPECT_FALSE(ring->try_send(in));
  EXPECT_TRUE(ring->try_recv(out));
  EXPECT_EQ(out[55], 7);
}

TEST(SharedRingHandle, FileRoundTripAndAttachChecks) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  auto made = SharedRing::create_file(path, 8);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(qt::file_size(path), 192u + 64 * 8);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});  // no staging file left behind

  auto opened = SharedRing::open_file(path, 8);
  ASSERT_TRUE(opened.has_value());
  SlotPayload in{}, out{};
  in[0] = 42;
  ASSERT_TRUE(made->try_send(in));
  ASSERT_TRUE(opened->try_recv(out));
  EXPECT_EQ(out[0], 42);

  struct Case {
    std::uint64_t capacity;
    AttachError error;
  };
  const Case cases[] = {
      {4, AttachError::layout_mismatch()},    // a smaller ring than the file: header differs
      {16, AttachError::layout_mismatch()},   // a larger one: the file is too short
      {1ull << 60, AttachError::layout_mismatch()},  // would not fit any file
  };
  for (const Case& c : cases) EXPECT_EQ(SharedRing::open_file(path, c.capacity).error(), c.error) << c.capacity;
  EXPECT_EQ(SharedRing::open_file(dir.file("missing"), 8).error(), AttachError::io(IoErrorKind::NotFound));
  qt::write_file(dir.file("short"), std::string(100, '\0'));
  EXPECT_EQ(SharedRing::open_file(dir.file("short"), 8).error(), AttachError::layout_mismatch());
}

TEST(SharedRingHandle, InitAndAttachMappings) {
  auto map = [](std::uint64_t len) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return MappedFile(-1, static_cast<std::byte*>(p), len);
  };
  EXPECT_EQ(SharedRing::init_mapping(map(192 + 64 * 4 - 1), 4).error(), AttachError::layout_mismatch());
  EXPECT_EQ(SharedRing::attach(map(192 + 64 * 4), 4).error(), AttachError::layout_mismatch());  // no magic yet
  auto fresh = map(192 + 64 * 4);
  std::byte* base = fresh.base();
  auto ring = SharedRing::init_mapping(std::move(fresh), 4);
  ASSERT_TRUE(ring.has_value());
  EXPECT_TRUE(SharedRingView::holds_ring(base, 192 + 64 * 4, 4));
}

// Building a ring afresh where another process has the old one mapped must
// not pull the memory from under it: the old mapping stays whole and usable,
// and new attachers see only the new ring.
TEST(SharedRingHandle, ReplacingNeverFaultsAnOldMapping) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  auto old_ring = SharedRing::create_file(path, 1024);
  ASSERT_TRUE(old_ring.has_value());
  SlotPayload in{};
  in[0] = 1;
  ASSERT_TRUE(old_ring->try_send(in));

  pid_t child = qt::fork_child([&] {
    auto fresh = SharedRing::create_file(path, 2);  // smaller: the old file would shrink under a truncate
    if (!fresh) return 2;
    return 0;
  });
  ASSERT_EQ(qt::wait_child(child), 0);

  // Touch the old mapping's far end: a truncated file would raise SIGBUS here.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(old_ring->try_send(in)) << i;
  SlotPayload out{};
  ASSERT_TRUE(old_ring->try_recv(out));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(qt::file_size(path), 192u + 64 * 2);
  EXPECT_FALSE(SharedRing::open_file(path, 1024).has_value());
  auto fresh = SharedRing::open_file(path, 2);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->try_recv(out));  // the new ring starts empty
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
}

// Once its owner is observed, a ring handle records each send and receive,
// with the full and empty answers flagged.
TEST(SharedRingHandle, RecordsOperationsOnceObserved) {
  auto ring = SharedRing::new_anonymous(2);
  ASSERT_TRUE(ring.has_value());
  SlotPayload p{};
  ASSERT_TRUE(ring->try_send(p));  // not observed yet: no record
  observation_ring_register(ring->observed().ring);
  ASSERT_TRUE(ring->try_send(p));
  ASSERT_FALSE(ring->try_send(p));
  ASSERT_TRUE(ring->try_recv(p));
  ASSERT_TRUE(ring->try_recv(p));
  ASSERT_FALSE(ring->try_recv(p));
  struct Expected {
    std::uint16_t kind, flags;
  };
  const Expected expected[] = {{kRingOpSend, 0}, {kRingOpSend, kRingFlagFull}, {kRingOpRecv, 0},
                               {kRingOpRecv, 0}, {kRingOpRecv, kRingFlagEmpty}};
  for (const Expected& e : expected) {
    auto obs = observation_ring_take(ring->observed().ring);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(obs->op_kind, e.kind);
    EXPECT_EQ(obs->flags, e.flags);
    EXPECT_EQ(obs->value, 0u);
  }
  EXPECT_FALSE(observation_ring_take(ring->observed().ring).has_value());
}

// Every slot gets its own sequence, a loop as long as the capacity: told to stop by the
// ambient interrupt, each builder answers Interrupted, a file build leaving nothing.
// Without an interrupt (or one that never asks), the same rings are built whole.
TEST(SharedRingHandle, TheSlotsLoopStopsWhenTheAmbientInterruptAsks) {
  qt::ScratchDir dir;
  constexpr std::uint64_t kSlots = std::uint64_t{1} << 21;  // 128 MiB: many clock periods of faults
  const auto length = *SharedRingLayout::bytes_for(kSlots);
  auto shared_map = [&] {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return MappedFile(-1, static_cast<std::byte*>(p), length);
  };
  for (const bool asks : {true, false}) {
    int looks = 0;
    auto check = [&] {
      ++looks;
      return asks;
    };
    Interrupt interrupt(check);
    AmbientInterrupt scope(interrupt);
    auto anonymous = SharedRing::new_anonymous(kSlots);
    auto file = SharedRing::create_file(dir.file("ring"), kSlots);
    auto mapping = SharedRing::init_mapping(shared_map(), kSlots);
    if (asks) {
      ASSERT_FALSE(anonymous);
      EXPECT_EQ(anonymous.error().kind(), IoErrorKind::Interrupted);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().kind(), IoErrorKind::Interrupted);
      EXPECT_EQ(mapping.error(), AttachError::io(IoErrorKind::Interrupted));
      EXPECT_TRUE(dir.entries().empty());
    } else {
      ASSERT_TRUE(anonymous && file && mapping);
      EXPECT_GT(looks, 0);
      for (SharedRing* ring : {&*anonymous, &*file, &*mapping}) {
        EXPECT_EQ(ring->view().slot_sequence(kSlots - 1), kSlots - 1);
        SlotPayload in{}, out{};
        in[3] = 9;
        ASSERT_TRUE(ring->try_send(in));
        ASSERT_TRUE(ring->try_recv(out));
        EXPECT_EQ(out[3], 9);
      }
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
    }
  }
}
