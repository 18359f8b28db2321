/*
 * Checks a bounded ring of observations that refuses records until it is registered and again
 * whenever it is full. Each test makes a ring, registers it, records into it and takes the records
 * back in order, watching the positions and the shared count of registered rings. Registration has
 * to come first, since it opens the ring to records and raises that count. The last test runs four
 * producer threads against a single consumer.
 */
#include "sidecar/observation_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

using namespace quenlor;

namespace {
// The count spans the process, so tests compare it with a value read at their start instead of
// with zero.
std::uint32_t gate() { return registered_ring_count.load(); }
Observation obs(std::uint16_t kind, std::uint64_t value = 0) { return Observation{kind, 0, value, 0}; }
}  // namespace

TEST(ObservationRing, RefusesEverythingBeforeRegistration) {
  const std::uint32_t before = gate();
  auto observed = make_observed();
  ObservationRing* ring = &observed->ring;
  EXPECT_FALSE(record_observation(*ring, obs(1)));
  observed->record(1, 5);  // through the gate too
  // A refused record must not claim a position either.
  EXPECT_EQ(ring->write_pos.load(), 0u);
  EXPECT_FALSE(observation_ring_take(*ring));
  EXPECT_EQ(gate(), before);
}

TEST(ObservationRing, FillsAtCapacityAndFreesSlotsAsTaken) {
  auto observed = make_observed();
  ObservationRing* ring = &observed->ring;
  observation_ring_register(*ring);
  for (std::uint32_t i = 0; i < kObservationRingSlots; ++i) ASSERT_TRUE(record_observation(*ring, obs(2, i)));
  EXPECT_FALSE(record_observation(*ring, obs(2)));
  auto first = observation_ring_take(*ring);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->op_kind, 2);
  EXPECT_EQ(first->value, 0u);
  // obs() passes thread id 0, so a nonzero id here was filled in while recording.
  EXPECT_NE(first->thread_id, 0u);
  EXPECT_TRUE(record_observation(*ring, obs(3, 99)));
  EXPECT_FALSE(record_observation(*ring, obs(3)));
  // Value 0 is already out, so the kind 2 records resume at 1, and the 99 went into the slot that
  // take freed.
  std::uint64_t expect = 1;
  std::uint32_t taken = 0;
  while (auto o = observation_ring_take(*ring)) {
    if (o->op_kind == 2) EXPECT_EQ(o->value, expect++);
    else EXPECT_EQ(o->value, 99u);
    ++taken;
  }
  EXPECT_EQ(taken, kObservationRingSlots);
}

TEST(ObservationRing, GateCountsEachRingOnceWhileItLives) {
  const std::uint32_t before = gate();
  {
    auto observed = make_observed();
    ObservationRing* ring = &observed->ring;
    observation_ring_register(*ring);
    EXPECT_EQ(gate(), before + 1);
    ObservationSlot* storage = ring->storage.load();
    observation_ring_register(*ring);  // observed again after a close
    EXPECT_EQ(gate(), before + 1);
    EXPECT_EQ(ring->storage.load(), storage);
    {
      ObservationRing embedded;  // the form Adaptive embeds
      observation_ring_register(embedded);
      EXPECT_EQ(gate(), before + 2);
    }
    EXPECT_EQ(gate(), before + 1);
    // Destroying a ring registered twice must lower the count by one, not two.
    observed.reset();
    EXPECT_EQ(gate(), before);
  }
  { auto never = make_observed(); }
  // A ring that was never registered must not lower the count when destroyed.
  EXPECT_EQ(gate(), before);
}

TEST(ObservationRing, ExplicitThreadIdIsKept) {
  auto observed = make_observed();
  ObservationRing* ring = &observed->ring;
  observation_ring_register(*ring);
  ASSERT_TRUE(record_observation(*ring, Observation{4, kObservedContended | kObservedEmpty, 7, 12345}));
  auto o = observation_ring_take(*ring);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->thread_id, 12345u);
  EXPECT_EQ(o->flags, kObservedContended | kObservedEmpty);
  EXPECT_EQ(o->value, 7u);
}

TEST(ObservationRing, PositionsWrapPast32Bits) {
  auto observed = make_observed();
  ObservationRing* ring = &observed->ring;
  observation_ring_register(*ring);
  // Move both positions to just below 2^32, with the slot sequence words as
  // they would be after that many laps.
  const std::uint32_t start = 0xFFFFFFFFu - 10;
  ObservationSlot* slots = ring->storage.load();
  // Each slot's sequence is set to the position that will claim it next. The sums wrap: start is
  // 0xFFFFFFF5, so k = 11 gives position 0. Reaching every slot once relies on the slot count
  // dividing 2^32.
  for (std::uint32_t k = 0; k < kObservationRingSlots; ++k)
    slots[(start + k) % kObservationRingSlots].seq.store(start + k);
  ring->read_pos = start;
  ring->write_pos = start;
  for (std::uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(record_observation(*ring, obs(1, i)));
  for (std::uint64_t i = 0; i < 30; ++i) {
    auto o = observation_ring_take(*ring);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->value, i);
  }
  EXPECT_FALSE(observation_ring_take(*ring));
  // In 32 bits, start + 30 wraps to 19.
  EXPECT_EQ(ring->write_pos.load(), start + 30);
  // Still full at exactly one lap beyond the wrap.
  std::uint32_t ok = 0;
  while (record_observation(*ring, obs(1))) ++ok;
  EXPECT_EQ(ok, kObservationRingSlots);
}

TEST(ObservationRing, ManyProducersOneConsumerLoseNothingTaken) {
  auto observed = make_observed();
  ObservationRing* ring = &observed->ring;
  observation_ring_register(*ring);
  constexpr int kProducers = 4;
  constexpr std::uint64_t kEach = 20000;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      // A refused record is dropped, not retried, so only accepted ones are counted.
      for (std::uint64_t i = 0; i < kEach; ++i)
        if (record_observation(*ring, obs(1, i))) accepted.fetch_add(1);
      running.fetch_sub(1);
    });
  }
  std::map<std::uint32_t, std::uint64_t> last;  // per thread id, the last value taken
  std::uint64_t taken = 0;
  bool ordered = true;
  for (;;) {
    // Read before draining: once it shows zero, every accepted record is already in the ring and
    // the drain below gets them all. Read afterwards, it could miss one recorded between the last
    // empty take and the producer's exit.
    const bool done = running.load() == 0;
    while (auto o = observation_ring_take(*ring)) {
      auto [it, fresh] = last.try_emplace(o->thread_id, o->value);
      if (!fresh) {
        // Refusals leave gaps in a producer's values, so they must rise but need not be
        // consecutive.
        ordered = ordered && o->value > it->second;
        it->second = o->value;
      }
      ++taken;
    }
    if (done) break;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken, accepted.load());
  EXPECT_LE(last.size(), std::size_t(kProducers));  // a producer may find the ring full throughout
  for (auto& [id, v] : last) EXPECT_NE(id, 0u);
}
