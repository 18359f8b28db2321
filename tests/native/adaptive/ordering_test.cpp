// Stamps and ordered delivery: the ordering region, stamps, the drainer lease,
// the merge by stamp, the unordered delivery, and the reader strategies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/reorder.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/waits/tsc.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::byte> item(std::uint64_t v) {
  std::vector<std::byte> out(8);
  store_le(reinterpret_cast<std::uint8_t*>(out.data()), v);
  return out;
}

std::uint64_t value_of(std::span<const std::byte> payload) {
  return load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(payload.data()));
}

RingError::Code code(const std::expected<AdaptiveRing::StampedItem, RingError>& r) {
  return r ? RingError::Code::IoError : r.error().code;
}

struct Stamped {
  SharedAdaptiveRing ring;
  std::vector<std::uint64_t> producers;
  std::uint64_t consumer;
};

// An anonymous stamped ring with `producers` registered producers and one consumer.
Stamped stamped_ring(std::uint64_t producers, StampKind kind, std::uint64_t capacity = 64) {
  auto made = AdaptiveRing::new_anonymous(producers, 1, capacity);
  EXPECT_TRUE(made);
  Stamped s{*made, {}, 0};
  EXPECT_TRUE(s.ring->add_stamps(kind));
  for (std::uint64_t i = 0; i < producers; ++i) s.producers.push_back(*s.ring->register_producer());
  s.consumer = *s.ring->register_consumer();
  return s;
}

std::expected<AdaptiveRing::StampedItem, RingError> receive(AdaptiveRing& ring, std::uint64_t consumer,
                                                            std::vector<std::byte>* payload = nullptr) {
  std::byte out[64];
  auto got = ring.recv_stamped(consumer, out);
  if (got && payload) payload->assign(out, out + got->length);
  return got;
}

CpuidRegs no_extended_leaves(std::uint32_t leaf, std::uint32_t) {
  return leaf == 0x80000000u ? CpuidRegs{0x80000004u, 0, 0, 0} : CpuidRegs{};
}
CpuidRegs invariant_tsc(std::uint32_t leaf, std::uint32_t) {
  if (leaf == 0x80000000u) return {0x80000008u, 0, 0, 0};
  return leaf == 0x80000007u ? CpuidRegs{0, 0, 0, 1u << 8} : CpuidRegs{};
}
CpuidRegs variant_tsc(std::uint32_t leaf, std::uint32_t) {
  return leaf == 0x80000000u ? CpuidRegs{0x80000008u, 0, 0, 0} : CpuidRegs{};
}

void wait_exit(pid_t pid) {
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// A file ring of `consumers` consumers merging by stamp, 10 items sent by `producer`,
// whose drainer lease a child took by receiving one and holds for its life.
struct Leased {
  SharedAdaptiveRing ring;
  std::uint64_t producer = 0;
  pid_t drainer = -1;
};
void lease_to_a_drainer(const std::string& base, std::uint64_t consumers, Leased& out) {
  auto made = AdaptiveRing::create_files(base, 1, consumers, 64);
  ASSERT_TRUE(made);
  out.ring = *made;
  ASSERT_TRUE(out.ring->add_stamps(StampKind::Counter));
  out.ring->ordering()->set_mode(OrderingMode::MergeByStamp);
  out.producer = *out.ring->register_producer();
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(out.ring->send(out.producer, item(i)));
  qt::SharedWithChildren<std::atomic<int>> ready;
  out.drainer = qt::fork_holder(ready, [&] {
    auto mine = AdaptiveRing::attach_files(base, 1, consumers, 64);
    if (!mine || !(*mine)->add_stamps(std::nullopt)) return 1;
    if (!receive(**mine, *(*mine)->register_consumer())) return 2;
    qt::keep_for_life(*mine);  // holds the lease from here on
    return 0;
  });
  ASSERT_EQ(ready->load(), 1);
}

// What consumer `c` receives in up to `tries` receives (stopping at 9 items), and how
// many of them were refused for want of the drainer lease.
struct Drained {
  std::uint64_t got = 0, refusals = 0;
};
Drained drain_nine(AdaptiveRing& ring, std::uint64_t c, int tries) {
  Drained d;
  for (int i = 0; i < tries && d.got < 9; ++i) {
    auto r = receive(ring, c);
    d.got += r.has_value();
    d.refusals += !r && r.error().code == RingError::Code::NotDrainer;
  }
  return d;
}

}  // namespace

TEST(Ordering, RegionLayoutKindsAndPlacement) {
  EXPECT_EQ(automatic_stamp_kind(&no_extended_leaves), StampKind::Counter);
  EXPECT_EQ(automatic_stamp_kind(&invariant_tsc), StampKind::Tsc);
  EXPECT_EQ(automatic_stamp_kind(&variant_tsc), StampKind::Counter);

  qt::ScratchDir dir;
  const std::string base = dir.file("o");
  auto ring = AdaptiveRing::create_files(base, 1, 1, 16);
  ASSERT_TRUE(ring);
  ASSERT_TRUE((*ring)->add_stamps(StampKind::Counter));
  ASSERT_TRUE((*ring)->add_stamps(StampKind::Tsc));  // a second time changes nothing
  EXPECT_EQ((*ring)->ordering()->kind(), StampKind::Counter);
  struct stat st{};
  ASSERT_EQ(::stat((base + ".ordering.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 262'272);
  const unsigned char expected[] = {0x01, 0, 0, 0, 0x52, 0x44, 0x52, 0x4F};
  FILE* f = std::fopen((base + ".ordering.bin").c_str(), "rb");
  unsigned char head[16];
  ASSERT_EQ(std::fread(head, 1, 16, f), 16u);
  std::fclose(f);
  EXPECT_EQ(std::memcmp(head, expected, 8), 0);
  EXPECT_EQ(head[12], 1);  // counter

  auto other = AdaptiveRing::attach_files(base, 1, 1, 16);
  ASSERT_TRUE(other);
  const auto refused = (*other)->add_stamps(StampKind::Tsc).error();
  EXPECT_EQ(refused.error, RingError::layout_mismatch());
  EXPECT_NE(refused.found.find("was made with counter stamps, not tsc"), std::string::npos) << refused.found;
  ASSERT_TRUE((*other)->add_stamps(std::nullopt));  // any kind
  EXPECT_EQ((*other)->ordering()->kind(), StampKind::Counter);

  auto vyukov = AdaptiveRing::new_anonymous(1, 1, 16);
  ASSERT_TRUE((*vyukov)->set_shape(RingShape::Vyukov));
  EXPECT_EQ((*vyukov)->add_stamps(StampKind::Counter).error(), RingError::layout_mismatch());
}

TEST(Ordering, StampsRiseForEachProducerAndARefusedSendUsesItsStamp) {
  Stamped s = stamped_ring(2, StampKind::Counter, 2);
  OrderingRegion& o = *s.ring->ordering();
  const auto p0 = s.producers[0], p1 = s.producers[1];
  ASSERT_TRUE(s.ring->send(p0, item(0)));
  EXPECT_EQ(o.taken(p0).load(), 1u);  // the first counter stamp
  ASSERT_TRUE(s.ring->send(p1, item(0)));
  EXPECT_EQ(o.taken(p1).load(), 2u);
  // A source behind the producer's own last stamp: the stamp still rises.
  o.taken(p0).store(100);
  o.settled(p0).store(100);
  ASSERT_TRUE(s.ring->send(p0, item(0)));
  EXPECT_EQ(o.taken(p0).load(), 101u);
  // p0's ring (2 slots) is full now: Full, and the stamp is used and settled.
  EXPECT_EQ(s.ring->send(p0, item(0)).error().code, RingError::Code::Full);
  EXPECT_EQ(o.taken(p0).load(), 102u);
  EXPECT_EQ(o.settled(p0).load(), 102u);
  EXPECT_EQ(s.ring->send(p0, std::vector<std::byte>(57)).error().code, RingError::Code::PayloadTooLarge);
  EXPECT_EQ(s.ring->send(4096, item(0)).error().code, RingError::Code::PayloadTooLarge);
  EXPECT_EQ(s.ring->set_shape(RingShape::Vyukov).error(), RingError::layout_mismatch());
  auto frame = s.ring->send_frame(p0, item(1));
  EXPECT_EQ(frame.error(), RingError::layout_mismatch());
}

TEST(Ordering, ARunOfSendsTakesConsecutiveStampsAndStopsWhereTheRingIsFull) {
  Stamped s = stamped_ring(2, StampKind::Counter, 8);
  OrderingRegion& o = *s.ring->ordering();
  o.set_mode(OrderingMode::MergeByStamp);
  const auto p0 = s.producers[0], p1 = s.producers[1];
  ASSERT_TRUE(s.ring->send(p1, item(100)));  // counter stamp 1
  std::uint64_t run[10];
  for (std::uint64_t i = 0; i < 10; ++i) store_le(reinterpret_cast<std::uint8_t*>(&run[i]), i);
  const auto* bytes = reinterpret_cast<const std::byte*>(run);
  EXPECT_EQ(*s.ring->send_stamped_run(p0, bytes, 8, 3), 3u);
  EXPECT_EQ(o.taken(p0).load(), 4u);  // stamps 2, 3, 4: the counter's block of three
  EXPECT_EQ(o.settled(p0).load(), 4u);
  ASSERT_TRUE(s.ring->send(p1, item(101)));  // 5
  EXPECT_EQ(*s.ring->send_stamped_run(p0, bytes + 3 * 8, 8, 7), 5u);  // 8 slots: five more fit
  EXPECT_EQ(o.settled(p0).load(), o.taken(p0).load());  // the refused stamps are settled too
  EXPECT_EQ(*s.ring->send_stamped_run(p0, bytes, 8, 1), 0u);
  EXPECT_EQ(*s.ring->send_stamped_run(p0, bytes, 8, 0), 0u);
  EXPECT_EQ(s.ring->send_stamped_run(p0, bytes, 57, 1).error().code, RingError::Code::PayloadTooLarge);
  std::vector<std::uint64_t> stamps, values;
  std::vector<std::byte> payload;
  while (auto got = receive(*s.ring, s.consumer, &payload)) {
    stamps.push_back(got->stamp);
    values.push_back(value_of(payload));
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(values, (std::vector<std::uint64_t>{100, 0, 1, 2, 101, 3, 4, 5, 6, 7}));

  auto plain = AdaptiveRing::new_anonymous(1, 1, 8);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->send_stamped_run(0, bytes, 8, 1).error().code, RingError::Code::NotStamped);
}

TEST(Ordering, MergeByStampOrdersAcrossRingsAndTiesGoToTheEarlierRing) {
  Stamped s = stamped_ring(2, StampKind::Counter);
  OrderingRegion& o = *s.ring->ordering();
  o.set_mode(OrderingMode::MergeByStamp);
  const auto p0 = s.producers[0], p1 = s.producers[1];
  // p1 sends first, then p0: arrival order by ring is p0's ring first.
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.ring->send(p1, item(10 + i)));
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(s.ring->send(p0, item(i)));
  // Equal stamps: both producers' next stamps forced to 50.
  for (auto p : {p0, p1}) {
    o.taken(p).store(49);
    o.settled(p).store(49);
  }
  ASSERT_TRUE(s.ring->send(p1, item(99)));
  ASSERT_TRUE(s.ring->send(p0, item(98)));
  std::vector<std::uint64_t> stamps, values;
  std::vector<std::byte> payload;
  while (auto got = receive(*s.ring, s.consumer, &payload)) {
    stamps.push_back(got->stamp);
    values.push_back(value_of(payload));
    EXPECT_EQ(got->length, 56u);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 50, 50}));
  EXPECT_EQ(values, (std::vector<std::uint64_t>{10, 11, 12, 0, 1, 2, 98, 99}));

  // A second consumer, in this process or any other, is refused while the first lives.
  const auto second = *s.ring->register_consumer();
  ASSERT_TRUE(s.ring->send(p0, item(7)));
  EXPECT_EQ(code(receive(*s.ring, second)), RingError::Code::NotDrainer);
  EXPECT_TRUE(receive(*s.ring, s.consumer));
  EXPECT_EQ(code(receive(*s.ring, 256)), RingError::Code::PayloadTooLarge);
}

TEST(Ordering, MergeHoldsBackBehindAProducerInFlight) {
  Stamped s = stamped_ring(2, StampKind::Counter);
  OrderingRegion& o = *s.ring->ordering();
  o.set_mode(OrderingMode::MergeByStamp);
  o.stamp_counter().store(10);
  ASSERT_TRUE(s.ring->send(s.producers[1], item(1)));  // stamp 11
  // p0 took a smaller stamp and has not settled it.
  o.taken(s.producers[0]).store(5);
  o.settled(s.producers[0]).store(4);
  EXPECT_EQ(code(receive(*s.ring, s.consumer)), RingError::Code::Empty);
  o.settled(s.producers[0]).store(5);
  EXPECT_TRUE(receive(*s.ring, s.consumer));
}

TEST(Ordering, MergeStrictWaitsForAnIdleProducerToSettleALargerStamp) {
  Stamped s = stamped_ring(2, StampKind::Counter);
  s.ring->ordering()->set_mode(OrderingMode::MergeStrict);
  const auto p0 = s.producers[0], p1 = s.producers[1];
  ASSERT_TRUE(s.ring->send(p0, item(0)));  // stamp 1
  ASSERT_TRUE(receive(*s.ring, s.consumer));
  ASSERT_TRUE(s.ring->send(p1, item(1)));  // stamp 2, while p0 (empty ring, settled 1) is idle
  EXPECT_EQ(code(receive(*s.ring, s.consumer)), RingError::Code::Empty);
  EXPECT_EQ(code(receive(*s.ring, s.consumer)), RingError::Code::Empty);
  ASSERT_TRUE(s.ring->send(p0, item(2)));  // stamp 3
  auto got = receive(*s.ring, s.consumer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stamp, 2u);
  // Now p1 is the idle one, settled at 2: stamp 3 waits for it in turn.
  EXPECT_EQ(code(receive(*s.ring, s.consumer)), RingError::Code::Empty);
  ASSERT_TRUE(s.ring->send(p1, item(3)));  // stamp 4
  got = receive(*s.ring, s.consumer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stamp, 3u);
}

TEST(Ordering, TscStampsWaitTheirAgeWhileARingIsEmpty) {
  Stamped s = stamped_ring(2, StampKind::Tsc);
  s.ring->ordering()->set_mode(OrderingMode::MergeByStamp);
  ASSERT_TRUE(s.ring->send(s.producers[1], item(5)));
  auto got = receive(*s.ring, s.consumer);
  const std::uint64_t after = read_tsc();
  ASSERT_TRUE(got);
  EXPECT_GE(after - got->stamp, 8192u);
}

TEST(Ordering, UnorderedCountsInversionsAndAModeChangeRestarts) {
  Stamped s = stamped_ring(2, StampKind::Counter);
  OrderingRegion& o = *s.ring->ordering();
  const auto p0 = s.producers[0], p1 = s.producers[1];
  ASSERT_EQ(s.ring->shape(), RingShape::Mpsc);
  ASSERT_TRUE(s.ring->send(p1, item(0)));  // stamp 1, in ring 1
  ASSERT_TRUE(s.ring->send(p0, item(0)));  // stamp 2, in ring 0: read first
  EXPECT_EQ(receive(*s.ring, s.consumer)->stamp, 2u);
  EXPECT_EQ(receive(*s.ring, s.consumer)->stamp, 1u);
  EXPECT_EQ(o.inversions().load(), 1u);
  // After a mode change the first item is never an inversion.
  ASSERT_TRUE(s.ring->send(p0, item(0)));  // 3
  ASSERT_TRUE(s.ring->send(p1, item(0)));  // 4
  o.taken(p0).store(0);                     // leave no producer in flight below
  o.settled(p0).store(0);
  o.set_mode(OrderingMode::MergeByStamp);
  EXPECT_EQ(receive(*s.ring, s.consumer)->stamp, 3u);
  o.set_mode(OrderingMode::Unordered);
  EXPECT_EQ(receive(*s.ring, s.consumer)->stamp, 4u);
  EXPECT_EQ(o.inversions().load(), 1u);
}

TEST(Ordering, QueueOrdering) {
  Stamped s = stamped_ring(1, StampKind::Counter);
  ASSERT_TRUE(s.ring->set_queue_ordering(true));
  EXPECT_EQ(s.ring->ordering()->mode(), OrderingMode::MergeByStamp);
  EXPECT_EQ(s.ring->shape(), RingShape::Spsc);
  ASSERT_TRUE(s.ring->set_queue_ordering(false));
  EXPECT_EQ(s.ring->ordering()->mode(), OrderingMode::Unordered);

  auto plain = AdaptiveRing::new_anonymous(2, 1, 16);
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->register_producer());
  ASSERT_TRUE((*plain)->register_producer());
  ASSERT_TRUE((*plain)->register_consumer());
  ASSERT_TRUE((*plain)->set_queue_ordering(true));
  EXPECT_EQ((*plain)->shape(), RingShape::Vyukov);
  EXPECT_FALSE((*plain)->auto_shape());
  ASSERT_TRUE((*plain)->set_queue_ordering(false));
  EXPECT_EQ((*plain)->shape(), RingShape::Mpsc);
  EXPECT_TRUE((*plain)->auto_shape());
}

TEST(Ordering, ReaderStrategies) {
  {
    Stamped s = stamped_ring(1, StampKind::Counter);
    ASSERT_TRUE(s.ring->publish_rings(3));
    auto reader = OrderedReader::make(s.ring, s.consumer);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->strategy(), ReceiveStrategy::Reorder);
    EXPECT_EQ(reader->window(), 8u);
    EXPECT_EQ(s.ring->ordering()->mode(), OrderingMode::MergeByStamp);
  }
  {
    Stamped s = stamped_ring(1, StampKind::Counter, 2);
    ASSERT_TRUE(s.ring->publish_rings(300));
    auto reader = OrderedReader::make(s.ring, s.consumer);
    EXPECT_EQ(reader->strategy(), ReceiveStrategy::Strict);
    EXPECT_EQ(s.ring->ordering()->mode(), OrderingMode::MergeStrict);
  }
  {
    Stamped s = stamped_ring(1, StampKind::Tsc);
    auto reader = OrderedReader::make(s.ring, s.consumer);
    EXPECT_EQ(reader->strategy(), ReceiveStrategy::Direct);
    EXPECT_EQ(s.ring->ordering()->mode(), OrderingMode::Unordered);
  }
  auto plain = AdaptiveRing::new_anonymous(1, 1, 16);
  EXPECT_EQ(OrderedReader::make(*plain, 0).error().code, RingError::Code::NotStamped);
}

TEST(Ordering, ProducerThreadsMergeIntoOneStampOrder) {
  Stamped s = stamped_ring(3, StampKind::Counter, 256);
  s.ring->ordering()->set_mode(OrderingMode::MergeByStamp);
  constexpr std::uint64_t kEach = 20'000;
  std::vector<std::thread> producers;
  for (std::uint64_t t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kEach;) {
        if (s.ring->send(s.producers[t], item(t << 32 | i))) ++i;
        else std::this_thread::yield();
      }
    });
  }
  std::vector<std::uint64_t> next(3, 0);
  std::uint64_t last = 0, got = 0;
  std::vector<std::byte> payload;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got < 3 * kEach && std::chrono::steady_clock::now() < deadline) {
    auto r = receive(*s.ring, s.consumer, &payload);
    if (!r) {
      ASSERT_EQ(r.error().code, RingError::Code::Empty);
      std::this_thread::yield();
      continue;
    }
    ASSERT_GT(r->stamp, last);
    last = r->stamp;
    const std::uint64_t v = value_of(payload);
    ASSERT_EQ(v & 0xFFFFFFFF, next[v >> 32]++);
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(got, 3 * kEach);
}

// A drainer SIGKILLed mid-stream: another consumer takes the lease and gets
// every item the dead one had not taken, exactly once.
TEST(Ordering, ADeadDrainersLeasePasses) {
  qt::ScratchDir dir;
  const std::string base = dir.file("d");
  auto made = AdaptiveRing::create_files(base, 1, 2, 4096);
  ASSERT_TRUE(made);
  SharedAdaptiveRing ring = *made;
  ASSERT_TRUE(ring->add_stamps(StampKind::Counter));
  ring->ordering()->set_mode(OrderingMode::MergeByStamp);
  const auto p = *ring->register_producer();
  constexpr std::uint64_t kItems = 3000;
  for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_TRUE(ring->send(p, item(i)));
  struct Shared {
    std::atomic<std::uint64_t> taken;
    std::atomic<bool> seen[kItems];
  };
  qt::SharedWithChildren<Shared> shared;
  pid_t drainer = qt::fork_child([&] {
    auto mine = AdaptiveRing::attach_files(base, 1, 2, 4096);
    if (!mine || !(*mine)->add_stamps(std::nullopt)) return 1;
    const auto c = *(*mine)->register_consumer();
    std::vector<std::byte> payload;
    for (;;) {  // until killed
      auto got = receive(**mine, c, &payload);
      if (!got) continue;
      shared->seen[value_of(payload)].store(true);
      shared->taken.fetch_add(1);
    }
  });
  EXPECT_EQ(qt::wait_for_child(drainer, [&] { return shared->taken.load() >= kItems / 3; }),
            qt::ChildProgress::Done);
  ::kill(drainer, SIGKILL);
  wait_exit(drainer);
  const auto c = *ring->register_consumer();
  const std::uint64_t before = shared->taken.load();
  std::uint64_t got = 0, refusals = 0;
  std::vector<std::byte> payload;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = receive(*ring, c, &payload);
    if (!r) {
      if (r.error().code == RingError::Code::NotDrainer) ++refusals;
      if (r.error().code == RingError::Code::Empty) break;
      continue;
    }
    ASSERT_FALSE(shared->seen[value_of(payload)].exchange(true)) << value_of(payload);
    ++got;
  }
  // At most one item went with the dead drainer between its take and its note.
  std::uint64_t unseen = 0;
  for (const auto& s : shared->seen) unseen += !s.load();
  EXPECT_LE(unseen, 1u);
  EXPECT_LE(before + got, kItems);
  EXPECT_EQ(refusals, 0u);  // the first receive took the dead holder's lease over
  EXPECT_EQ(ring->ordering()->takeovers().load(), 2u);
  // The takeover rule's bookkeeping stands: progress ran the 4 past the mark itself.
  EXPECT_GE(ring->ordering()->progress().load(), 4u);
}

// The lease of a drainer its parent killed and has not reaped yet (a zombie) passes to
// the next consumer; a stopped drainer is alive and keeps it.
TEST(Ordering, AKilledDrainersLeasePassesBeforeItIsReapedAStoppedOnesDoesNot) {
  for (const qt::Halt how : {qt::Halt::KilledUnreaped, qt::Halt::Stopped}) {
    SCOPED_TRACE(qt::halt_name(how));
    const bool killed = how == qt::Halt::KilledUnreaped;
    qt::ScratchDir dir;
    Leased leased;
    ASSERT_NO_FATAL_FAILURE(lease_to_a_drainer(dir.file("d"), 2, leased));
    const pid_t drainer = leased.drainer;
    ASSERT_TRUE(qt::halt_child(drainer, how));
    const auto c = *leased.ring->register_consumer();
    const Drained d = drain_nine(*leased.ring, c, 1000);
    EXPECT_EQ(d.got, killed ? 9u : 0u);
    EXPECT_EQ(d.refusals == 1000, !killed);
    ::kill(drainer, SIGKILL);
    EXPECT_EQ(qt::wait_child(drainer), -1);
  }
}

// A drainer killed holding the lease, whose token and registration bear this process's
// very name (a dead predecessor that bore our pid and started in our clock tick leaves
// just that): no consumer of ours holds either, so the lease passes to our consumer at
// once and the registration is swept; while our consumer drains, a second consumer of
// ours is refused.
TEST(Ordering, ALeaseAndARegistrationLeftUnderOurOwnNamePass) {
  qt::ScratchDir dir;
  Leased leased;
  ASSERT_NO_FATAL_FAILURE(lease_to_a_drainer(dir.file("d"), 3, leased));
  SharedAdaptiveRing& ring = leased.ring;
  const auto p = leased.producer;
  const pid_t drainer = leased.drainer;
  ::kill(drainer, SIGKILL);
  EXPECT_EQ(qt::wait_child(drainer), -1);

  OrderingRegion& order = *ring->ordering();
  const std::uint64_t token = order.drainer().load();
  ASSERT_EQ(static_cast<pid_t>(token >> 32), drainer);
  const std::uint64_t dead_consumer = token & 0xFF;
  order.drainer().store(std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32 |
                        this_process_start_bits(24) << 8 | dead_consumer);
  const PeerTable& table = ring->peers();
  table.consumer_pid(dead_consumer).store(this_process_name());

  const auto c = *ring->register_consumer();
  ASSERT_NE(c, dead_consumer);
  const Drained d = drain_nine(*ring, c, 100);
  EXPECT_EQ(d.got, 9u);
  EXPECT_EQ(d.refusals, 0u);
  ring->sweep_dead();  // (a receive may have swept it already, on a change of the table)
  EXPECT_FALSE(table.consumer_claimed(dead_consumer));
  EXPECT_TRUE(table.consumer_claimed(c));
  const auto second = *ring->register_consumer();
  ASSERT_TRUE(ring->send(p, item(10)));
  EXPECT_EQ(code(receive(*ring, second)), RingError::Code::NotDrainer);
  EXPECT_TRUE(receive(*ring, c));
  ring->sweep_dead();
  EXPECT_TRUE(table.consumer_claimed(second));
}

// A producer killed between taking its stamp and settling it holds nothing back.
TEST(Ordering, AProducerKilledMidSendDoesNotStopTheMerge) {
  qt::ScratchDir dir;
  const std::string base = dir.file("k");
  auto made = AdaptiveRing::create_files(base, 2, 1, 64);
  ASSERT_TRUE(made);
  SharedAdaptiveRing ring = *made;
  ASSERT_TRUE(ring->add_stamps(StampKind::Counter));
  ring->ordering()->set_mode(OrderingMode::MergeStrict);
  const auto c = *ring->register_consumer();
  const auto p0 = *ring->register_producer();
  qt::SharedWithChildren<std::atomic<int>> stage;
  pid_t child = qt::fork_child([&] {
    auto mine = AdaptiveRing::attach_files(base, 2, 1, 64);
    if (!mine || !(*mine)->add_stamps(std::nullopt)) return 1;
    const auto p = *(*mine)->register_producer();
    (void)(*mine)->send(p, item(1000));  // one settled send, so strict mode watches it
    static std::atomic<int>* flag = &*stage;
    AdaptiveRing::stamp_pause_for_tests = [] {
      flag->store(1);
      for (;;) ::pause();
    };
    (void)(*mine)->send(p, item(1001));
    return 0;
  });
  while (stage->load() != 1) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(ring->send(p0, item(7)));  // a larger stamp than the one in flight
  std::vector<std::byte> payload;
  auto first = receive(*ring, c, &payload);
  ASSERT_TRUE(first);
  EXPECT_EQ(value_of(payload), 1000u);
  EXPECT_EQ(code(receive(*ring, c)), RingError::Code::Empty);  // held back: the child is alive
  ::kill(child, SIGKILL);
  wait_exit(child);
  auto next = receive(*ring, c, &payload);
  ASSERT_TRUE(next);
  EXPECT_EQ(value_of(payload), 7u);
}

// Re-creating the ring rewrites ".ordering.bin" where it stands: a process
// sending and receiving stamped items through it meanwhile never faults.
TEST(Ordering, RecreatingRewritesTheRegionInPlace) {
  qt::ScratchDir dir;
  const std::string base = dir.file("r");
  auto made = AdaptiveRing::create_files(base, 1, 1, 64);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->add_stamps(StampKind::Counter));
  struct stat before{};
  ASSERT_EQ(::stat((base + ".ordering.bin").c_str(), &before), 0);
  qt::SharedWithChildren<std::atomic<int>> stage;  // 1 attached, 2 stop
  pid_t child = qt::fork_child([&] {
    auto mine = AdaptiveRing::attach_files(base, 1, 1, 64);
    if (!mine || !(*mine)->add_stamps(std::nullopt)) return 1;
    const auto p = *(*mine)->register_producer();
    const auto c = *(*mine)->register_consumer();
    stage->store(1);
    while (stage->load() != 2) {
      (void)(*mine)->send(p, item(1));
      (void)receive(**mine, c);
    }
    return 0;
  });
  while (stage->load() != 1 && ::waitpid(child, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(100us);
  for (int i = 0; i < 50; ++i) {
    auto again = AdaptiveRing::create_files(base, 1, 1, 64);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*again)->add_stamps(StampKind::Counter));
  }
  stage->store(2);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat after{};
  ASSERT_EQ(::stat((base + ".ordering.bin").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(Ordering, SharedMemoryPlacement) {
  const std::string prefix = "qtorder_" + std::to_string(::getpid());
  {
    auto a = AdaptiveRing::create_shm(prefix, 1, 1, 16);
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->add_stamps(StampKind::Monotonic));
    auto b = AdaptiveRing::attach_shm(prefix, 1, 1, 16);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->add_stamps(StampKind::Counter).error().error, RingError::layout_mismatch());
    ASSERT_TRUE((*b)->add_stamps(StampKind::Monotonic));
    const auto p = *(*a)->register_producer();
    const auto c = *(*b)->register_consumer();
    const std::uint64_t before = monotonic_now_ns();
    ASSERT_TRUE((*a)->send(p, item(3)));
    auto got = receive(**b, c);
    ASSERT_TRUE(got);
    EXPECT_GE(got->stamp, before);
  }
  RemovalReport report;
  remove_ring_shm_names(report, prefix, 1);
  EXPECT_FALSE(report.first_failure);
  EXPECT_GE(report.removed, 1u);
}
