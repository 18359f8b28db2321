// The capacity ring: morphs under traffic, the warm backing, build names,
// registrations racing morphs, the ids a dropped ring gives back, another
// process's ids carried as its own, the bounded stale wait, and two handles of
// one path building apart.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/adaptive/capacity_ring.hpp"
#include "vrel/adaptive/capacity_sidecar.hpp"
#include "vrel/base/own_claims.hpp"
#include "vrel/base/process_id.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using Slot = std::array<std::byte, 64>;

namespace {

Slot item(std::uint32_t p, std::uint32_t n) {
  Slot v{};
  std::memcpy(v.data(), &p, 4);
  std::memcpy(v.data() + 4, &n, 4);
  return v;
}
std::pair<std::uint32_t, std::uint32_t> decode(const Slot& s) {
  std::uint32_t p, n;
  std::memcpy(&p, s.data(), 4);
  std::memcpy(&n, s.data() + 4, 4);
  return {p, n};
}

SharedCapacityRing made(const std::string& path, std::uint64_t capacity, std::uint64_t producers = 1,
                        std::uint64_t consumers = 1) {
  auto r = CapacityAdaptiveRing::create(path, capacity, producers, consumers);
  if (!r) throw std::runtime_error("create: " + r.error().debug());
  return *r;
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

}  // namespace

TEST(CapacityRing, MorphsUnderTrafficKeepEveryItemAndTheOrderAcrossThem) {
  qt::ScratchDir dir;
  auto ring = made(dir.file("traffic"), 1024, 2, 1);
  const std::uint64_t p0 = *ring->register_producer();
  const std::uint64_t p1 = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  constexpr std::uint32_t kEach = 500'000;
  std::array<std::atomic<std::uint32_t>, 2> sent{};
  std::atomic<bool> done{false};
  std::vector<std::thread> producers;
  for (std::uint64_t p : {p0, p1}) {
    producers.emplace_back([&, p] {
      for (std::uint32_t n = 0; n < kEach; ++n) {
        while (!ring->send(p, item(static_cast<std::uint32_t>(p), n))) std::this_thread::yield();
        sent[p].store(n + 1, std::memory_order_release);
      }
    });
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  got.reserve(2 * kEach);
  // The consumer stands aside over the first morph, so the backing it leaves
  // holds items (whatever the machine's load does to the pace of each side).
  std::atomic<bool> hold{true};
  std::thread consumer([&] {
    Slot s{};
    while (got.size() < 2 * kEach) {
      if (!hold.load(std::memory_order_acquire) && ring->recv(c, s, true)) {
        got.push_back(decode(s));
      } else {
        std::this_thread::yield();
      }
    }
  });
  // before[k][p]: items p had sent when morph k began; after[k][p]: when it ended.
  std::vector<std::array<std::uint32_t, 2>> before, after;
  const std::uint64_t sizes[] = {2048, 512, 4096, 64, 1024, 256, 8192, 128, 2048, 1024};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent[0].load() + sent[1].load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (int k = 0; k < 10; ++k) {
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (k % 3 == 1) {
      ASSERT_TRUE(ring->prewarm(sizes[k]));
    }
    before.push_back({sent[0].load(), sent[1].load()});
    ASSERT_TRUE(ring->morph_to(sizes[k])) << k;
    after.push_back({sent[0].load(), sent[1].load()});
    hold.store(false, std::memory_order_release);
  }
  for (auto& t : producers) t.join();
  consumer.join();
  ASSERT_GT(before[0][0] + before[0][1], 0u) << "nothing was sent in a minute";
  EXPECT_EQ(ring->pin_generation(), 10u);
  EXPECT_EQ(ring->warm_hits(), 3u);
  // Exactly once. (A producer's own order holds except for an item whose send
  // overlaps a morph: it may land in the old backing after the consumer has
  // moved on to the new one, and arrive after that producer's next item.)
  std::array<std::vector<bool>, 2> seen{std::vector<bool>(kEach), std::vector<bool>(kEach)};
  for (auto [p, n] : got) {
    ASSERT_LT(p, 2u);
    ASSERT_LT(n, kEach);
    ASSERT_FALSE(seen[p][n]) << "producer " << p << " item " << n << " twice";
    seen[p][n] = true;
  }
  // Nothing sent before a morph comes out after something sent after it. An
  // item whose send overlapped any morph (it may have landed in a backing the
  // consumer had left, see above) is neither before nor after: left out.
  auto overlapped = [&](std::uint32_t p, std::uint32_t n) {
    for (std::size_t j = 0; j < before.size(); ++j) {
      if (n >= before[j][p] && n <= after[j][p]) return true;
    }
    return false;
  };
  for (std::size_t k = 0; k < before.size(); ++k) {
    bool seen_after = false;
    for (auto [p, n] : got) {
      if (overlapped(p, n)) continue;
      if (n >= after[k][p]) seen_after = true;
      if (n < before[k][p]) {
        ASSERT_FALSE(seen_after) << "morph " << k;
      }
    }
  }
  EXPECT_GT(ring->stale_pops(), 0u);
}

TEST(CapacityRing, StalePopsCountWhatSupersededBackingsHeld) {
  qt::ScratchDir dir;
  auto ring = made(dir.file("stale"), 8);
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  for (std::uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  ASSERT_TRUE(ring->morph_to(2));  // fewer slots than items in flight: accepted
  for (std::uint32_t n = 8; n < 10; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  ASSERT_TRUE(ring->morph_to(4));
  ASSERT_TRUE(ring->send(p, item(0, 10)));
  Slot s{};
  for (std::uint32_t n = 0; n < 11; ++n) {
    ASSERT_TRUE(ring->recv(c, s, true));
    EXPECT_EQ(decode(s).second, n);
  }
  EXPECT_FALSE(ring->recv(c, s, true));
  EXPECT_EQ(ring->stale_pops(), 10u);
  // A later morph retires the drained backings.
  ASSERT_TRUE(ring->morph_to(8));
  EXPECT_EQ(ring->stale_count(), 1u);
}

// The ids a handle registered go back at its drop on every backing that still
// maps them: the ones a morph carried onto later backings, and a retired backing
// a thread's cached generation keeps mapped (here the first, which other handles
// of the path share: what it held would otherwise be taken until the cache moves).
TEST(CapacityRing, ADroppedRingGivesItsIdsBackOnEveryBackingItPublished) {
  qt::ScratchDir dir;
  const std::string path = dir.file("drop");
  const std::uint64_t recorded = own_claims_recorded();
  auto ring = made(path, 16, 2, 1);
  auto other = *AdaptiveRing::attach_files(CapacityAdaptiveRing::first_base(path, 16), 2, 1, 16);
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  ASSERT_EQ(other->register_producer().value(), 1u);
  Slot s{};
  auto round_trip = [&](std::uint32_t n) {
    ASSERT_TRUE(ring->send(p, item(0, n)));
    ASSERT_TRUE(ring->recv(c, s, true));
    EXPECT_EQ(decode(s), std::make_pair(0u, n));
  };
  round_trip(0);
  ASSERT_TRUE(ring->morph_to(64));
  round_trip(1);  // this thread now caches the generation listing the first backing as stale
  SharedAdaptiveRing middle = ring->current_backing();
  ASSERT_TRUE(ring->morph_to(16));  // retires the drained first backing
  SharedAdaptiveRing last = ring->current_backing();
  ASSERT_EQ(ring->stale_count(), 1u);
  for (const AdaptiveRing* b : {middle.get(), last.get()}) {
    ASSERT_TRUE(b->peers().producer_claimed(p));
    ASSERT_TRUE(b->peers().consumer_claimed(c));
  }

  ring.reset();
  const PeerTable& first = other->peers();
  EXPECT_FALSE(first.producer_claimed(p));
  EXPECT_FALSE(first.consumer_claimed(c));
  EXPECT_TRUE(first.producer_claimed(1));  // the other handle's stays
  for (const AdaptiveRing* b : {middle.get(), last.get()}) {
    EXPECT_FALSE(b->peers().producer_claimed(p));
    EXPECT_FALSE(b->peers().consumer_claimed(c));
  }
  // A new handle of the path registers the low ids again.
  auto again = made(path, 16, 2, 1);
  EXPECT_EQ(again->register_producer().value(), 0u);
  EXPECT_EQ(again->register_consumer().value(), 0u);
  again.reset();
  // The other handle's id went with it onto the later backings, still its own:
  // its drop leaves it claimed nowhere, and nothing of it in our record.
  other.reset();
  for (AdaptiveRing* b : {middle.get(), last.get()}) {
    b->sweep_dead();
    EXPECT_FALSE(b->peers().producer_claimed(1));
  }
  middle.reset();
  last.reset();
  EXPECT_EQ(own_claims_recorded(), recorded);
}

// An id another process holds stays that process's across morphs, whether a
// morph read it or the carry after a morph found it registered since: when it
// gives the id back where it registered, or dies, the id is free on the new
// backing, and none of it was ever recorded as a claim of ours.
TEST(CapacityRing, AnotherProcessKeepsItsIdsAcrossMorphs) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  enum class Registers { BeforeTheMorphs, BetweenAMorphAndItsCarry };
  enum class Leaves { Unregisters, IsKilled };
  for (Registers when : {Registers::BeforeTheMorphs, Registers::BetweenAMorphAndItsCarry}) {
    for (Leaves how : {Leaves::Unregisters, Leaves::IsKilled}) {
      SCOPED_TRACE(when == Registers::BeforeTheMorphs ? "registers before the morphs" : "registers before a carry");
      SCOPED_TRACE(how == Leaves::Unregisters ? "unregisters" : "is killed");
      qt::ScratchDir dir;
      const std::string path = dir.file("foreign");
      const std::uint64_t recorded = own_claims_recorded();
      auto ring = made(path, 16, 2, 2);
      ASSERT_EQ(ring->register_producer().value(), 0u);
      ASSERT_EQ(ring->register_consumer().value(), 0u);
      // Published with its ids not yet carried: the next call carries what the first backing holds then.
      if (when == Registers::BetweenAMorphAndItsCarry) {
        ASSERT_TRUE(ring->morph_to(64));
      }
      qt::SharedWithChildren<std::atomic<int>> step;
      const pid_t child = qt::fork_child([&]() -> int {
        auto first = AdaptiveRing::attach_files(CapacityAdaptiveRing::first_base(path, 16), 2, 2, 16);
        if (!first) return 2;
        if ((*first)->register_producer() != 1u || (*first)->register_consumer() != 1u) return 3;
        step->store(1);
        while (step->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (*first)->release_producer(1);
        (*first)->release_consumer(1);
        step->store(3);
        while (step->load() != 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      });
      ASSERT_EQ(qt::wait_for_child(child, [&] { return step->load() == 1; }), qt::ChildProgress::Done);
      if (when == Registers::BeforeTheMorphs) {
        ASSERT_TRUE(ring->morph_to(64));
      }
      ASSERT_TRUE(ring->morph_to(32));
      SharedAdaptiveRing now = ring->current_backing();
      ASSERT_TRUE(now->peers().producer_claimed(1));
      ASSERT_TRUE(now->peers().consumer_claimed(1));
      EXPECT_NE(now->peers().producer_pid(1).load(), this_process_name());  // the child's name, carried
      EXPECT_NE(now->peers().consumer_pid(1).load(), this_process_name());
      if (how == Leaves::Unregisters) {
        step->store(2);
        ASSERT_EQ(qt::wait_for_child(child, [&] { return step->load() == 3; }), qt::ChildProgress::Done);
      } else {
        ::kill(child, SIGKILL);
        EXPECT_EQ(qt::wait_child(child), -1);
      }
      EXPECT_EQ(ring->register_producer(), 1u);
      EXPECT_EQ(ring->register_consumer(), 1u);
      EXPECT_EQ(now->peers().producer_pid(1).load(), this_process_name());
      step->store(4);
      if (how == Leaves::Unregisters) {
        EXPECT_EQ(qt::wait_child(child), 0);
      }
      now.reset();
      ring.reset();
      EXPECT_EQ(own_claims_recorded(), recorded);
    }
  }
}

TEST(CapacityRing, BuildNamesWarmBackingsAndGenerations) {
  qt::ScratchDir dir;
  const std::string path = dir.file("names");
  auto ring = made(path, 1024);
  EXPECT_TRUE(exists(path + ".cap_1024.bin.peers.bin"));
  EXPECT_FALSE(exists(path));
  ASSERT_TRUE(ring->morph_to(1024));  // the current capacity: nothing built, nothing stepped
  EXPECT_EQ(ring->pin_generation(), 0u);
  ASSERT_TRUE(ring->morph_to(2048));
  EXPECT_TRUE(exists(path + ".cap_2048_g0.bin.peers.bin"));
  EXPECT_EQ(ring->pin_generation(), 1u);
  ASSERT_TRUE(ring->prewarm(512));
  ASSERT_TRUE(ring->prewarm(512));  // already warm: nothing built
  EXPECT_EQ(ring->warm_capacity(), 512u);
  EXPECT_TRUE(exists(path + ".cap_512_g1.bin.peers.bin"));
  EXPECT_FALSE(exists(path + ".cap_512_g2.bin.peers.bin"));
  ASSERT_TRUE(ring->morph_to(512));
  EXPECT_EQ(ring->warm_hits(), 1u);
  EXPECT_EQ(ring->warm_capacity(), std::nullopt);
  EXPECT_EQ(ring->pin_generation(), 2u);
  ASSERT_TRUE(ring->prewarm(64));
  ASSERT_TRUE(ring->prewarm(128));  // replaces the first warm backing
  EXPECT_EQ(ring->warm_capacity(), 128u);
  ring->clear_warm();
  EXPECT_EQ(ring->warm_capacity(), std::nullopt);
  EXPECT_EQ(ring->morph_to(100).error().code, CapacityRingError::Code::InvalidCapacity);
  EXPECT_EQ(ring->prewarm(1).error().code, CapacityRingError::Code::InvalidCapacity);
  EXPECT_EQ(ring->pin_generation(), 2u);

  // A fresh path whose first build is a prewarm: the morph builds number 1.
  const std::string other = dir.file("prewarmed");
  auto second = made(other, 1024);
  ASSERT_TRUE(second->prewarm(4096));
  ASSERT_TRUE(second->morph_to(2048));
  EXPECT_TRUE(exists(other + ".cap_4096_g0.bin.peers.bin"));
  EXPECT_TRUE(exists(other + ".cap_2048_g1.bin.peers.bin"));
}

TEST(CapacityRing, IdsAreCarriedAndRegistrationsRacingMorphsAreKept) {
  qt::ScratchDir dir;
  // Tiny rings: each round builds one, and a build makes every file of a ring.
  auto ring = made(dir.file("race"), 2, 2, 2);
  const std::uint64_t p = *ring->register_producer();
  ASSERT_TRUE(ring->morph_to(4));
  auto backing = ring->current_backing();
  EXPECT_TRUE(backing->peers().producer_claimed(p));
  EXPECT_TRUE(ring->send(p, item(0, 0)));
  for (int round = 1; round <= 1000; ++round) {
    std::atomic<int> go{0};
    std::uint64_t id = ~std::uint64_t{0};
    const bool consumer = round % 2 == 1;
    std::thread registrar([&] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      auto r = consumer ? ring->register_consumer() : ring->register_producer();
      if (r) id = *r;
    });
    go.fetch_add(1);
    while (go.load() < 2) {
    }
    ASSERT_TRUE(ring->morph_to(round % 2 == 0 ? 2 : 4));
    registrar.join();
    ASSERT_NE(id, ~std::uint64_t{0});
    auto now = ring->current_backing();
    ASSERT_TRUE(consumer ? now->peers().consumer_claimed(id) : now->peers().producer_claimed(id)) << round;
    // Give the id back everywhere it may be, so ids stay within the table.
    if (consumer) {
      now->release_consumer(id);
    } else {
      now->peers().producer_bits(id / 64).fetch_and(~(std::uint64_t{1} << (id % 64)));
      now->peers().producer_count().fetch_sub(1);
      ring->first_backing()->release_producer(id);  // where the path's ids are held
    }
  }
}

// A producer id past the ring's count is damage: no registration hands one
// out (the next past the count is TooManyProducers), a morph refuses a backing
// whose peer table names one before building anything, and the carry step
// passes one by. A morph carried every id it found, publishing ring files up
// to the highest (some 8,000 files, and seconds, for 4095).
TEST(CapacityRing, ProducerIdsPastTheCountAreRefusedNotCarried) {
  qt::ScratchDir dir;
  const std::string path = dir.file("past");
  auto ring = made(path, 8, 2, 1);
  const std::uint64_t p0 = *ring->register_producer();
  const std::uint64_t p1 = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  auto third = ring->register_producer();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().code, RegistrationError::Code::TooManyProducers);
  auto first = ring->current_backing();
  EXPECT_EQ(first->peers().producer_count().load(), 2u);
  EXPECT_FALSE(exists(path + ".cap_8.bin.mpsc.2.bin"));

  auto damage = [](AdaptiveRing& r, bool on) {
    for (std::uint64_t id : {700u, 4095u}) {
      const std::uint64_t bit = std::uint64_t{1} << (id % 64);
      if (on) r.peers().producer_bits(id / 64).fetch_or(bit); else r.peers().producer_bits(id / 64).fetch_and(~bit);
    }
  };
  damage(*first, true);
  auto morphed = ring->morph_to(16);
  ASSERT_FALSE(morphed);
  EXPECT_EQ(morphed.error().code, CapacityRingError::Code::Ring);
  EXPECT_EQ(morphed.error().ring.code, RingError::Code::LayoutMismatch);
  EXPECT_EQ(morphed.error().found, path + ".cap_8.bin.peers.bin names producer 700, past the 2 producers the ring "
                                         "was built for; it is left as it is");
  EXPECT_EQ(ring->capacity(), 8u);
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".cap_16"), std::string::npos) << name;

  // Damage that comes after the morph read the ids: the carry step passes it by.
  damage(*first, false);
  ASSERT_TRUE(ring->morph_to(16));
  damage(*first, true);
  ::testing::internal::CaptureStderr();
  auto now = ring->current_backing();  // carries what the replaced backing names
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("quenlor: producer 700 could not be carried onto the backing a capacity morph made active, "
                      "so what it sends there is refused: LayoutMismatch ("),
            std::string::npos)
      << said;
  EXPECT_FALSE(now->peers().producer_claimed(700));
  EXPECT_FALSE(now->peers().producer_claimed(4095));
  for (const std::string& name : dir.entries()) EXPECT_EQ(name.find(".mpsc.700."), std::string::npos) << name;
  // The ids registered went along, and the ring goes on.
  for (std::uint64_t p : {p0, p1}) EXPECT_TRUE(now->peers().producer_claimed(p));
  ASSERT_TRUE(ring->send(p1, item(1, 0)));
  Slot s{};
  ASSERT_TRUE(ring->recv(c, s, true));
  EXPECT_EQ(decode(s), std::make_pair(1u, 0u));
}

TEST(CapacityRing, AStaleBackingHoldingAnotherConsumersItemsIsWaitedOnBoundedly) {
  qt::ScratchDir dir;
  auto ring = made(dir.file("bound"), 16, 2, 2);
  const std::uint64_t p0 = *ring->register_producer();
  const std::uint64_t p1 = *ring->register_producer();
  const std::uint64_t c0 = *ring->register_consumer();
  const std::uint64_t c1 = *ring->register_consumer();
  auto first = ring->current_backing();
  ASSERT_EQ(first->shape(), RingShape::Mpmc);
  // Ring 1 is consumer 1's (round robin over the consumers); its item waits there.
  ASSERT_TRUE(ring->send(p1, item(1, 0)));
  ASSERT_TRUE(ring->morph_to(32));
  ASSERT_TRUE(ring->send(p0, item(0, 0)));
  Slot s{};
  bool blocked = false;
  auto quick = ring->recv(c0, s, false, &blocked);
  EXPECT_FALSE(quick);
  EXPECT_TRUE(blocked);
  const auto start = std::chrono::steady_clock::now();
  auto waited = ring->recv(c0, s, true);
  EXPECT_FALSE(waited);  // never the newer backing's item while the older one waits
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(ring->recv(c1, s, true));
  EXPECT_EQ(decode(s), std::make_pair(1u, 0u));
  ASSERT_TRUE(ring->recv(c0, s, true));
  EXPECT_EQ(decode(s), std::make_pair(0u, 0u));
}

TEST(CapacityRing, TwoHandlesOfOnePathBuildApart) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  qt::ScratchDir dir;
  const std::string path = dir.file("two");
  made(path, 64);  // the first backing and the build counter
  std::vector<pid_t> kids;
  for (std::uint32_t who = 0; who < 2; ++who) {
    kids.push_back(qt::fork_child([&, who]() -> int {
      auto r = CapacityAdaptiveRing::attach(path, 64, 1, 1);
      if (!r) return 2;
      auto& ring = **r;
      if (!ring.morph_to(128)) return 3;  // off the shared first backing
      const std::uint64_t p = *ring.register_producer();
      const std::uint64_t c = *ring.register_consumer();
      Slot s{};
      for (std::uint32_t round = 0; round < 20; ++round) {
        for (std::uint32_t n = 0; n < 50; ++n) {
          if (!ring.send(p, item(who, round * 50 + n))) return 4;
        }
        if (!ring.morph_to(round % 2 == 0 ? 256 : 128)) return 5;
        for (std::uint32_t n = 0; n < 50; ++n) {
          if (!ring.recv(c, s, true)) return 6;
          if (decode(s) != std::make_pair(who, round * 50 + n)) return 7;
        }
      }
      return ring.recv(c, s, true) ? 8 : 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(qt::wait_child(k, std::chrono::seconds(60)), 0);
}

TEST(CapacitySidecar, GrowsWhenFullAndStopsAtTheMaximum) {
  qt::ScratchDir dir;
  auto ring = made(dir.file("grow"), 16);
  const std::uint64_t p = *ring->register_producer();
  ASSERT_TRUE(ring->register_consumer());
  CapacityScanPolicy policy;
  policy.max_capacity = 256;
  // Every morph starts an empty backing: a producer a loaded machine kept away past
  // the cool-down would see 128 or 256 slots at 0% and have them halved. This test
  // is about growing; shrinking has its own.
  policy.shrink_at = -1.0;
  auto sidecar = CapacitySidecar::start(ring, policy);
  ASSERT_TRUE(sidecar);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t n = 0;
  while (ring->capacity() < 256 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    while (ring->send(p, item(0, n))) ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ring->capacity(), 256u);
  EXPECT_GE(took, std::chrono::milliseconds(300));  // one resize per 100 ms at most
  // Kept full, it stays at the maximum.
  const auto hold = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < hold) {
    while (ring->send(p, item(0, n))) ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ring->capacity(), 256u);
  EXPECT_EQ((*sidecar)->morphs(), 4u);  // 16 -> 32 -> 64 -> 128 -> 256
}
