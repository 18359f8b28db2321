// Registration, sending, receiving and shape changes of the adaptive ring.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adaptive/run_alone.hpp"
#include "test_support.hpp"
#include "vrel/adaptive/adaptive_ring.hpp"
#include "vrel/adaptive/ring_removal.hpp"
#include "vrel/base/process_id.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using L = PeerTableLayout;

namespace {

using Slot = std::array<std::byte, 64>;

// An item of producer `p` numbered `n`, 8 to 64 bytes long (the length follows
// the number), its tail a pattern of both so a torn or mixed item shows.
std::vector<std::byte> item(std::uint32_t p, std::uint32_t n) {
  std::vector<std::byte> v(8 + n % 57);
  std::memcpy(v.data(), &p, 4);
  std::memcpy(v.data() + 4, &n, 4);
  for (std::size_t i = 8; i < v.size(); ++i) v[i] = static_cast<std::byte>(p * 31 + n + i);
  return v;
}
// Decodes an item received into a 64-byte slot: (producer, number), or none when damaged.
std::optional<std::pair<std::uint32_t, std::uint32_t>> decode(const Slot& s) {
  std::uint32_t p, n;
  std::memcpy(&p, s.data(), 4);
  std::memcpy(&n, s.data() + 4, 4);
  auto want = item(p, n);
  if (std::memcmp(s.data(), want.data(), want.size()) != 0) return std::nullopt;
  for (std::size_t i = want.size(); i < 64; ++i) {
    if (s[i] != std::byte{0}) return std::nullopt;
  }
  return std::pair{p, n};
}

void send_all(AdaptiveRing& ring, std::uint64_t id, std::uint32_t tag, std::uint32_t count) {
  for (std::uint32_t n = 0; n < count; ++n) {
    auto v = item(tag, n);
    for (;;) {
      auto sent = ring.send(id, v);
      if (sent) break;
      if (sent.error().code != RingError::Code::Full) std::abort();
      std::this_thread::yield();
    }
  }
}

std::expected<std::uint64_t, RingError> recv_any(AdaptiveRing& ring, std::uint64_t consumer) {
  Slot s{};
  return ring.recv(consumer, s);
}

std::optional<Slot> recv_one(AdaptiveRing& ring, std::uint64_t consumer) {
  Slot s{};
  auto got = ring.recv(consumer, s);
  if (!got) return std::nullopt;
  return s;
}

}  // namespace

TEST(AdaptiveRegistration, ProcessesRegisterAtOnceAndGetTheLowestIds) {
  qt::ScratchDir dir;
  const std::string base = dir.file("reg");
  struct Ids {
    std::atomic<int> go;
    std::atomic<int> done;
    std::atomic<std::uint64_t> producer[4];
    std::atomic<std::uint64_t> consumer[2];
  };
  qt::SharedWithChildren<Ids> ids;
  for (int round = 0; round < 20; ++round) {
    RemovalReport gone;
    remove_ring_files(gone, base, 8);
    ASSERT_TRUE(AdaptiveRing::create_files(base, 4, 2, 8));
    ids->go = 0;
    ids->done = 0;
    std::vector<pid_t> kids;
    for (int k = 0; k < 6; ++k) {
      kids.push_back(qt::fork_child([&, k] {
        auto ring = AdaptiveRing::attach_files(base, 4, 2, 8);
        if (!ring) return 2;
        while (ids->go.load() == 0) {
        }
        auto id = k < 4 ? (*ring)->register_producer() : (*ring)->register_consumer();
        if (!id) return 3;
        (k < 4 ? ids->producer[k] : ids->consumer[k - 4]).store(*id);
        // Stay alive until all have registered: a dead process's id is reclaimed.
        ids->done.fetch_add(1);
        while (ids->done.load() < 6) std::this_thread::yield();
        return 0;
      }));
    }
    ids->go = 1;
    for (pid_t kid : kids) ASSERT_EQ(qt::wait_child(kid), 0);
    std::set<std::uint64_t> p, c;
    for (auto& v : ids->producer) p.insert(v.load());
    for (auto& v : ids->consumer) c.insert(v.load());
    EXPECT_EQ(p, (std::set<std::uint64_t>{0, 1, 2, 3})) << round;
    EXPECT_EQ(c, (std::set<std::uint64_t>{0, 1})) << round;
  }
}

TEST(AdaptiveRegistration, FifthProducerAndClaimsOfGivenIds) {
  qt::ScratchDir dir;
  const std::string base = dir.file("five");
  auto ring = *AdaptiveRing::create_files(base, 4, 1, 8);
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(ring->register_producer().value(), i);
  // A fifth producer on a ring built for four: id 4, and pair 4 made.
  EXPECT_EQ(ring->register_producer().value(), 4u);
  EXPECT_TRUE(std::filesystem::exists(base + ".mpsc.4.bin"));
  EXPECT_TRUE(std::filesystem::exists(base + ".mpmc.4.bin"));
  EXPECT_EQ(ring->peers().published_rings().load(), 5u);
  EXPECT_EQ(ring->mpmc_rings()->rings.size(), 5u);
  // Claiming a claimed id changes no count.
  const std::uint32_t before = ring->peers().producer_count().load();
  EXPECT_EQ(ring->claim_producer_id(2).value(), false);
  EXPECT_EQ(ring->peers().producer_count().load(), before);
  EXPECT_EQ(ring->claim_producer_id(4096).error().code, RegistrationError::Code::TooManyProducers);
  EXPECT_EQ(ring->claim_producer_id(9).value(), true);
  EXPECT_EQ(ring->peers().published_rings().load(), 10u);
  EXPECT_EQ(ring->peers().producer_count().load(), before + 1);
  // An id claimed by its number is the claimer's to give back (the handle gives back
  // only those it registered): given back, or it would stay recorded as ours.
  ring->release_producer(9);
  // Another handle opens the pairs published after it attached.
  auto other = *AdaptiveRing::attach_files(base, 4, 1, 8);
  EXPECT_EQ(other->mpsc_rings()->rings.size(), 10u);
  auto early = *AdaptiveRing::new_anonymous(1, 1, 8);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(early->register_producer().value(), i);
  EXPECT_EQ(early->mpsc_rings()->rings.size(), 3u);  // an anonymous ring grows its own lists
}

// A claim of a given id (one another table granted: a locale ring's shared places, a
// capacity ring's current backing) takes the id over from a holder whose process ended,
// in one step: no later sweep frees it under its new holder. A live holder's stays.
TEST(AdaptiveRegistration, AClaimOfAGivenIdTakesOverOnlyAnEndedHolders) {
  qt::ScratchDir dir;
  const std::string base = dir.file("given");
  auto ring = *AdaptiveRing::create_files(base, 4, 1, 8);
  const pid_t ended = qt::fork_child([&] {
    auto other = *AdaptiveRing::attach_files(base, 4, 1, 8);
    if (other->register_producer().value() != 0) return 1;
    qt::keep_for_life(other);
    return 0;
  });
  ASSERT_EQ(qt::wait_child(ended), 0);
  qt::SharedWithChildren<std::atomic<int>> ready;
  const pid_t live = qt::fork_holder(ready, [&] {
    auto other = *AdaptiveRing::attach_files(base, 4, 1, 8);
    if (other->register_producer().value() != 1) return 1;
    qt::keep_for_life(other);
    return 0;
  });
  ASSERT_EQ(ready->load(), 1);
  const PeerTable& t = ring->peers();
  EXPECT_EQ(ring->claim_producer_id(1).value(), false);
  EXPECT_EQ(ring->claim_producer_id(0).value(), true);
  EXPECT_EQ(t.producer_pid(0).load(), this_process_name());
  EXPECT_EQ(t.producer_count().load(), 2u);
  ring->sweep_dead();  // ours now, recorded as ours: the sweep leaves it
  EXPECT_EQ(ring->claim_producer_id(0).value(), false);
  EXPECT_EQ(t.producer_pid(0).load(), this_process_name());
  ring->release_producer(0);
  EXPECT_FALSE(t.producer_claimed(0));
  EXPECT_EQ(named_pid(t.producer_pid(1).load()), live);
  ::kill(live, SIGKILL);
  EXPECT_EQ(qt::wait_child(live), -1);
}

TEST(AdaptiveRegistration, DeadPeersAreSweptAtTheNextResync) {
  qt::ScratchDir dir;
  const std::string base = dir.file("dead");
  auto ring = *AdaptiveRing::create_files(base, 2, 2, 8);
  ASSERT_EQ(ring->register_consumer().value(), 0u);
  pid_t child = qt::fork_child([&] {
    auto other = AdaptiveRing::attach_files(base, 2, 2, 8);
    if (!other || (*other)->register_consumer().value() != 1 || (*other)->register_producer().value() != 0) return 1;
    qt::keep_for_life(*other);  // ends holding its ids, as a killed process would
    return 0;
  });
  ASSERT_EQ(qt::wait_child(child), 0);
  EXPECT_EQ(ring->peers().consumer_count().load(), 2u);
  const std::uint64_t before = ring->peers().generation().load();
  ring->resync_if_moved();
  EXPECT_EQ(ring->peers().consumer_count().load(), 1u);
  EXPECT_EQ(ring->peers().producer_count().load(), 0u);
  EXPECT_EQ(ring->peers().consumer_pid(1).load(), ~std::uint64_t{0});
  EXPECT_EQ(ring->peers().producer_pid(0).load(), 0u);
  EXPECT_GT(ring->peers().generation().load(), before);
}

// A sweep reads /proc between reading a dead holder's name and freeing its id: meanwhile
// another sweep may free the id and a live process register it. The late sweep leaves
// that registration alone, and the next registration gets another id. Producer and
// consumer ids alike.
TEST(AdaptiveRegistration, ALateSweepFreesOnlyTheHolderItJudged) {
  for (const bool producer : {true, false}) {
    SCOPED_TRACE(producer ? "producer" : "consumer");
    qt::ScratchDir dir;
    const std::string base = dir.file("late");
    auto late = *AdaptiveRing::create_files(base, 4, 4, 8);
    auto quick = *AdaptiveRing::attach_files(base, 4, 4, 8);
    auto next = *AdaptiveRing::attach_files(base, 4, 4, 8);
    auto take = [&](AdaptiveRing& r) {
      return producer ? r.register_producer().value() : r.register_consumer().value();
    };
    const pid_t child = qt::fork_child([&] {
      auto other = *AdaptiveRing::attach_files(base, 4, 4, 8);
      if (take(*other) != 0) return 1;
      qt::keep_for_life(other);  // ends holding the id
      return 0;
    });
    ASSERT_EQ(qt::wait_child(child), 0);

    // While the late sweep stands between its judgement and the free: another sweep
    // frees the id, and this process registers it.
    static AdaptiveRing* s_quick;
    static std::uint64_t s_taken;
    static bool s_producer;
    s_quick = quick.get(), s_taken = ~std::uint64_t{0}, s_producer = producer;
    AdaptiveRing::sweep_judged_for_tests = [](bool p, std::uint64_t id) {
      if (p != s_producer || id != 0 || s_taken != ~std::uint64_t{0}) return;
      AdaptiveRing::sweep_judged_for_tests = nullptr;
      s_quick->sweep_dead();
      s_taken = s_producer ? s_quick->register_producer().value() : s_quick->register_consumer().value();
    };
    late->sweep_dead();
    AdaptiveRing::sweep_judged_for_tests = nullptr;
    ASSERT_EQ(s_taken, 0u);

    const PeerTable& t = late->peers();
    EXPECT_TRUE(t.claimed(producer, 0));
    EXPECT_EQ(t.name_word(producer, 0).load(), this_process_name());
    EXPECT_EQ(t.count(producer).load(), 1u);
    EXPECT_EQ(take(*next), 1u);
  }
}

TEST(AdaptiveRegistration, ADroppedHandleGivesItsIdsBackAndAForkedCopyGivesNothing) {
  qt::ScratchDir dir;
  const std::string base = dir.file("drop");
  auto first = *AdaptiveRing::create_files(base, 2, 2, 8);
  auto second = *AdaptiveRing::attach_files(base, 2, 2, 8);
  ASSERT_EQ(first->register_producer().value(), 0u);
  ASSERT_EQ(first->register_consumer().value(), 0u);
  ASSERT_EQ(second->register_consumer().value(), 1u);
  ASSERT_EQ(OwnerWord::of(second->peers().owner_word(0).load()).owner, 0u);
  // A child's copy of the handle names no id of its own: its drop gives back nothing.
  pid_t child = qt::fork_child([&] {
    first.reset();
    return 0;
  });
  ASSERT_EQ(qt::wait_child(child), 0);
  const PeerTable& t = second->peers();
  EXPECT_TRUE(t.producer_claimed(0));
  EXPECT_TRUE(t.consumer_claimed(0));

  first.reset();
  EXPECT_FALSE(t.producer_claimed(0));
  EXPECT_FALSE(t.consumer_claimed(0));
  EXPECT_EQ(t.producer_count().load(), 0u);
  EXPECT_EQ(t.consumer_count().load(), 1u);
  EXPECT_EQ(t.producer_pid(0).load(), 0u);
  EXPECT_EQ(OwnerWord::of(t.owner_word(0).load()).owner, 1u);  // handed to the consumer that stays
  // An id given back explicitly is forgotten: the drop does not give it back again.
  auto third = *AdaptiveRing::attach_files(base, 2, 2, 8);
  ASSERT_EQ(third->register_consumer().value(), 0u);
  third->release_consumer(0);
  ASSERT_EQ(second->register_consumer().value(), 0u);
  third.reset();
  EXPECT_TRUE(t.consumer_claimed(0));
  EXPECT_EQ(t.consumer_count().load(), 2u);
}

TEST(AdaptiveShape, RuleFollowsTheRegisteredCounts) {
  auto ring = *AdaptiveRing::new_anonymous(4, 4, 8);
  EXPECT_EQ(ring->shape(), RingShape::Spsc);
  ASSERT_TRUE(ring->register_producer());
  EXPECT_EQ(ring->shape(), RingShape::Spsc);  // no consumer, one producer
  ASSERT_TRUE(ring->register_producer());
  EXPECT_EQ(ring->shape(), RingShape::Mpsc);  // two producers never share the SPSC ring
  auto solo = *AdaptiveRing::new_anonymous(4, 4, 8);
  ASSERT_TRUE(solo->register_producer());
  const auto c0 = solo->register_consumer().value();
  EXPECT_EQ(solo->shape(), RingShape::Spsc);
  const auto c1 = solo->register_consumer().value();
  EXPECT_EQ(solo->shape(), RingShape::Mpmc);
  solo->release_consumer(c1);
  EXPECT_EQ(solo->shape(), RingShape::Spsc);
  EXPECT_EQ(solo->walked_shapes(), 0b0101);
  ASSERT_TRUE(solo->register_producer());
  ASSERT_TRUE(solo->register_producer());
  EXPECT_EQ(solo->shape(), RingShape::Mpsc);
  EXPECT_EQ(solo->shape_capacity(), 8u);
  EXPECT_EQ(solo->total_capacity(), 32u);
  // Vyukov only on request, and the rule leaves it there.
  ASSERT_TRUE(solo->set_shape(RingShape::Vyukov));
  ASSERT_TRUE(solo->register_consumer());
  EXPECT_EQ(solo->shape(), RingShape::Vyukov);
  std::byte big[57] = {};
  EXPECT_EQ(solo->send(0, big).error().code, RingError::Code::PayloadTooLarge);
  EXPECT_TRUE(solo->send(0, std::span(big, 56)));
  Slot out{};
  EXPECT_EQ(solo->recv(c0, out).value(), 56u);
  std::byte small[8];
  EXPECT_EQ(solo->recv(c0, std::span(small, 8)).error().code, RingError::Code::PayloadTooLarge);
}

// Every shape takes items of up to 64 bytes, 56 in the Vyukov shape, and looks
// at an item's length before the producer's ring; a run for a producer with no
// ring goes item by item, so that an item's refusal is told from the id's.
TEST(AdaptiveTransfer, EveryShapeRefusesAnItemPastItsWidthAndARunForAStrangerGoesItemByItem) {
  const auto too_large = RingError::of(RingError::Code::PayloadTooLarge);
  for (RingShape shape : {RingShape::Spsc, RingShape::Mpsc, RingShape::Mpmc, RingShape::Vyukov}) {
    SCOPED_TRACE(std::string(ring_shape_name(shape)));
    auto ring = *AdaptiveRing::new_anonymous(2, 2, 8);
    ring->set_auto_shape(false);
    ASSERT_TRUE(ring->set_shape(shape));
    const std::uint64_t width = shape == RingShape::Vyukov ? 56 : 64;
    const std::vector<std::byte> fits(width), longer(width + 1);
    EXPECT_TRUE(ring->send(1, fits));
    EXPECT_EQ(ring->send(1, longer).error(), too_large);
    // Producer 9 has no ring of its own: the one SPSC ring and the shared ring take anyone.
    const bool own_rings = shape == RingShape::Mpsc || shape == RingShape::Mpmc;
    auto stranger = ring->send(9, fits);
    EXPECT_EQ(stranger.has_value(), !own_rings);
    if (shape == RingShape::Vyukov) continue;  // no run there
    const std::vector<std::vector<std::byte>> run{fits, longer, fits};
    auto ran = ring->send_run(1, std::span(run));
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->error(), too_large);
    EXPECT_EQ(ring->approx_len(), own_rings ? 2u : 3u) << "the item before the long one went";
    EXPECT_EQ(ring->send_run(9, std::span(run)).has_value(), !own_rings) << "item by item for a stranger";
  }
}

TEST(AdaptiveTransfer, OldBackingsDrainFirstAndCountInTheLength) {
  auto ring = *AdaptiveRing::new_anonymous(2, 2, 8);
  const auto p0 = ring->register_producer().value();
  const auto c0 = ring->register_consumer().value();
  ASSERT_TRUE(ring->send(p0, item(0, 0)));
  ASSERT_TRUE(ring->send(p0, item(0, 1)));
  std::byte full[64] = {std::byte{9}};
  ASSERT_TRUE(ring->send(p0, full));  // a whole slot fits an SPSC ring
  const auto p1 = ring->register_producer().value();
  ASSERT_EQ(ring->shape(), RingShape::Mpsc);
  ASSERT_TRUE(ring->send(p1, item(1, 0)));
  ASSERT_TRUE(ring->send(p0, item(0, 2)));
  EXPECT_EQ(ring->approx_len(), 5u);
  // Another consumer: not the sole one, so it gets nothing from Spsc or Mpsc.
  EXPECT_EQ(recv_any(*ring, c0 + 1).error().code, RingError::Code::Empty);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (int i = 0; i < 5; ++i) {
    auto s = recv_one(*ring, c0);
    ASSERT_TRUE(s);
    if (i == 2) {
      EXPECT_EQ((*s)[0], std::byte{9});
      continue;
    }
    got.push_back(*decode(*s));
  }
  EXPECT_EQ(got[0], (std::pair<std::uint32_t, std::uint32_t>{0, 0}));  // the old Spsc items first
  EXPECT_EQ(got[1], (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_TRUE(ring->is_empty());
  EXPECT_EQ(recv_any(*ring, c0).error().code, RingError::Code::Empty);

  // is_empty looks at old backings too.
  auto one = *AdaptiveRing::new_anonymous(2, 2, 8);
  ASSERT_TRUE(one->register_producer());
  ASSERT_TRUE(one->send(0, item(0, 0)));
  ASSERT_TRUE(one->set_shape(RingShape::Mpsc));
  EXPECT_FALSE(one->is_empty());
  EXPECT_EQ(one->approx_len(), 1u);
}

// A receiver that has walked the Mpsc shape and is back at Spsc looks at the
// peer table and is held there; meanwhile a second producer registers, and the
// first goes on in its Mpsc ring while its older items wait in the Spsc ring.
// The receive must still hand out the older items first. It read the walked
// Mpsc shape before its current one, so the newer item went ahead (one item out
// of order in a storm of locale moves and producer kills).
std::atomic<int> g_receive_held{0};
std::atomic<bool> g_receive_let_go{false};

TEST(AdaptiveTransfer, AReceiverBehindAShapeChangeStillHandsOutOlderItemsFirst) {
  qt::ScratchDir dir;
  const std::string base = dir.file("lagging");
  auto senders = *AdaptiveRing::create_files(base, 2, 1, 8);
  auto receiver = *AdaptiveRing::attach_files(base, 2, 1, 8);
  const auto c = receiver->register_consumer().value();
  const auto p = senders->register_producer().value();
  const auto other = senders->register_producer().value();
  ASSERT_EQ(recv_any(*receiver, c).error().code, RingError::Code::Empty);  // looks: Mpsc
  senders->release_producer(other);
  ASSERT_EQ(recv_any(*receiver, c).error().code, RingError::Code::Empty);  // looks again: Spsc
  ASSERT_EQ(receiver->shape(), RingShape::Spsc);
  ASSERT_EQ(receiver->walked_shapes(), 0b0011);
  for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(senders->send(p, item(0, n)));

  g_receive_held.store(0);
  g_receive_let_go.store(false);
  AdaptiveRing::receive_pause_for_tests = [] {
    if (g_receive_held.fetch_add(1) != 0) return;
    while (!g_receive_let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::optional<Slot> first;
  std::thread held([&] { first = recv_one(*receiver, c); });
  while (g_receive_held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(senders->register_producer());
  ASSERT_TRUE(senders->send(p, item(0, 4)));
  ASSERT_EQ(senders->shape(), RingShape::Mpsc);
  g_receive_let_go.store(true);
  held.join();
  AdaptiveRing::receive_pause_for_tests = nullptr;

  ASSERT_TRUE(first);
  std::vector<std::uint32_t> got{decode(*first)->second};
  while (auto s = recv_one(*receiver, c)) got.push_back(decode(*s)->second);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(AdaptiveTransfer, ProducersSendingBeforeAnyConsumerLoseNothing) {
  qt::ScratchDir dir;
  const std::string base = dir.file("early");
  constexpr std::uint32_t kItems = 100'000;
  ASSERT_TRUE(AdaptiveRing::create_files(base, 2, 1, 1 << 17));
  struct Flags {
    std::atomic<int> sent;
    std::atomic<int> done;
  };
  qt::SharedWithChildren<Flags> flags;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    kids.push_back(qt::fork_child([&] {
      auto ring = AdaptiveRing::attach_files(base, 2, 1, 1 << 17);
      if (!ring) return 2;
      auto id = (*ring)->register_producer();
      if (!id) return 3;
      send_all(**ring, *id, static_cast<std::uint32_t>(*id), kItems);
      flags->sent.fetch_add(1);
      while (flags->done.load() == 0) std::this_thread::yield();
      return 0;
    }));
  }
  while (flags->sent.load() < 2) std::this_thread::yield();
  auto ring = *AdaptiveRing::attach_files(base, 2, 1, 1 << 17);
  const auto c = ring->register_consumer().value();
  struct Release {
    qt::SharedWithChildren<Flags>& f;
    std::vector<pid_t>& kids;
    ~Release() {
      f->done = 1;
      for (pid_t kid : kids) EXPECT_EQ(qt::wait_child(kid), 0);
    }
  } release{flags, kids};
  std::array<std::uint32_t, 2> next{};
  for (std::uint32_t i = 0; i < 2 * kItems; ++i) {
    auto s = recv_one(*ring, c);
    ASSERT_TRUE(s) << i;
    auto d = decode(*s);
    ASSERT_TRUE(d && d->first < 2) << i;
    ASSERT_EQ(d->second, next[d->first]++) << i;
  }
  EXPECT_TRUE(ring->is_empty());
}

// The body of the next test, in a process of its own with debug lines on.
TEST(AdaptiveTransfer, RebalanceAlone) {
  if (!qt::alone_here("AdaptiveTransfer.RebalanceAlone")) GTEST_SKIP() << "run by the next test";
  // The ring and its scratch directory go before the process does: _Exit runs no destructor.
  const int status = [] {
    qt::ScratchDir dir;
    auto ring = *AdaptiveRing::create_files(dir.file("deal"), 5, 2, 8);
    if (ring->register_producer().value() != 0) return 1;
    const auto a = ring->register_consumer().value();
    const auto b = ring->register_consumer().value();
    const PeerTable& t = ring->peers();
    // Every ring is a's until a's next scan hands rings 1 and 3 to b.
    for (std::uint64_t i = 0; i < 5; ++i) {
      const OwnerWord o = OwnerWord::of(t.owner_word(i).load());
      if (o.owner != a || o.pending != (i % 2 == 0 ? L::kNobody : b)) return 2;
    }
    ring->release_consumer(b);
    ring->release_consumer(a);
    for (std::uint64_t i = 0; i < 5; ++i) {
      if (t.owner_word(i).load() != L::kUnowned) return 3;
    }
    return 0;
  }();
  std::_Exit(status);
}

TEST(AdaptiveTransfer, RebalanceDealsRingsRoundRobinAndReleaseFreesThem) {
  pid_t child = 0;
  auto [status, err] = qt::run_alone("AdaptiveTransfer.RebalanceAlone", "1", &child);
  EXPECT_EQ(status, 0) << err;
  const std::string p = "quenlor ring [pid " + std::to_string(child) + "]: ";
  const std::string first = p + "rebalance over slots [0], 5 published ring(s)\n" +
                            p + "  ring 0 owner 65535 pending 65535 -> 0\n" +
                            p + "  ring 1 owner 65535 pending 65535 -> 0\n" +
                            p + "  ring 2 owner 65535 pending 65535 -> 0\n" +
                            p + "  ring 3 owner 65535 pending 65535 -> 0\n" +
                            p + "  ring 4 owner 65535 pending 65535 -> 0\n";
  const std::string second = p + "rebalance over slots [0, 1], 5 published ring(s)\n" +
                             p + "  ring 0 owner 0 pending 65535 -> 0\n" +
                             p + "  ring 1 owner 0 pending 65535 -> 1\n" +
                             p + "  ring 2 owner 0 pending 65535 -> 0\n" +
                             p + "  ring 3 owner 0 pending 65535 -> 1\n" +
                             p + "  ring 4 owner 0 pending 65535 -> 0\n" +
                             p + "morph Spsc -> Mpmc; walked shapes now 0b0101, spsc 0 mpsc [0, 0, 0, 0, 0] "
                                 "mpmc [0, 0, 0, 0, 0] vyukov 0\n";
  EXPECT_NE(err.find(first), std::string::npos) << err;
  EXPECT_NE(err.find(second), std::string::npos) << err;
}

TEST(AdaptiveTransfer, PendingOwnerTakesTheRingAtTheOwnersNextScan) {
  auto ring = *AdaptiveRing::new_anonymous(2, 2, 8);
  const auto p0 = ring->register_producer().value();
  const auto p1 = ring->register_producer().value();
  const auto c0 = ring->register_consumer().value();
  ASSERT_TRUE(ring->send(p0, item(0, 0)));
  ASSERT_TRUE(ring->send(p1, item(1, 0)));
  EXPECT_EQ(recv_one(*ring, c0).has_value(), true);  // c0 reads both Mpsc rings ...
  EXPECT_EQ(recv_one(*ring, c0).has_value(), true);
  const auto c1 = ring->register_consumer().value();  // ... then Mpmc: ring 1 is to move to c1
  ASSERT_EQ(ring->shape(), RingShape::Mpmc);
  EXPECT_EQ(OwnerWord::of(ring->peers().owner_word(1).load()).pending, c1);
  ASSERT_TRUE(ring->send(p1, item(1, 1)));
  EXPECT_EQ(recv_any(*ring, c1).error().code, RingError::Code::Empty);  // still c0's
  EXPECT_EQ(recv_any(*ring, c0).error().code, RingError::Code::Empty);  // c0 hands it over
  auto s = recv_one(*ring, c1);
  ASSERT_TRUE(s);
  EXPECT_EQ(decode(*s), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
}

TEST(AdaptiveTransfer, KilledConsumersRingsAreTakenOver) {
  qt::ScratchDir dir;
  const std::string base = dir.file("kill");
  constexpr std::uint32_t kItems = 200;
  auto ring = *AdaptiveRing::create_files(base, 2, 2, 256);
  const auto c0 = ring->register_consumer().value();
  qt::SharedWithChildren<std::atomic<int>> ready;
  pid_t victim = qt::fork_child([&] {
    auto other = *AdaptiveRing::attach_files(base, 2, 2, 256);
    if (other->register_consumer().value() != 1) return 2;
    ready->store(1);
    ::sleep(60);  // killed long before
    return 0;
  });
  while (ready->load() == 0) std::this_thread::yield();
  const auto p0 = ring->register_producer().value();
  const auto p1 = ring->register_producer().value();
  ASSERT_EQ(ring->shape(), RingShape::Mpmc);
  EXPECT_EQ(recv_any(*ring, c0).error().code, RingError::Code::Empty);  // c0 hands ring 1 to the victim
  ASSERT_EQ(OwnerWord::of(ring->peers().owner_word(1).load()).owner, 1u);
  send_all(*ring, p0, 0, kItems);
  send_all(*ring, p1, 1, kItems);
  ::kill(victim, SIGKILL);
  EXPECT_EQ(qt::wait_child(victim), -1);
  std::array<std::uint32_t, 2> next{};
  std::uint32_t got = 0;
  for (int spins = 0; got < 2 * kItems && spins < 100'000; ++spins) {
    auto s = recv_one(*ring, c0);
    if (!s) continue;
    auto d = decode(*s);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->second, next[d->first]++);
    ++got;
  }
  EXPECT_EQ(got, 2 * kItems);
  EXPECT_EQ(OwnerWord::of(ring->peers().owner_word(1).load()).owner, c0);
}

// A peer its parent killed and has not reaped yet (a zombie: it runs no code, and the
// parent may reap it only once its own call has returned) holds nothing up: the ring
// it owned is taken over and its ids are swept. A stopped peer is alive and keeps both.
TEST(AdaptiveTransfer, AKilledPeerIsReclaimedBeforeItIsReapedAStoppedOneIsNot) {
  for (const qt::Halt how : {qt::Halt::KilledUnreaped, qt::Halt::Stopped}) {
    SCOPED_TRACE(qt::halt_name(how));
    const bool killed = how == qt::Halt::KilledUnreaped;
    qt::ScratchDir dir;
    const std::string base = dir.file("peer");
    constexpr std::uint32_t kItems = 50;
    auto ring = *AdaptiveRing::create_files(base, 2, 2, 256);
    const auto c0 = ring->register_consumer().value();
    qt::SharedWithChildren<std::atomic<int>> ready;
    const pid_t peer = qt::fork_holder(ready, [&] {
      auto other = *AdaptiveRing::attach_files(base, 2, 2, 256);
      if (other->register_consumer().value() != 1 || other->register_producer().value() != 0) return 2;
      qt::keep_for_life(other);
      return 0;
    });
    ASSERT_EQ(ready->load(), 1);
    const auto p1 = ring->register_producer().value();
    ASSERT_EQ(ring->shape(), RingShape::Mpmc);
    EXPECT_EQ(recv_any(*ring, c0).error().code, RingError::Code::Empty);  // c0 hands ring 1 to the peer
    ASSERT_EQ(OwnerWord::of(ring->peers().owner_word(1).load()).owner, 1u);
    send_all(*ring, p1, 1, kItems);
    ASSERT_TRUE(qt::halt_child(peer, how));

    std::uint32_t got = 0;
    for (int tries = 0; tries < 10'000 && got < kItems; ++tries) got += recv_one(*ring, c0).has_value();
    EXPECT_EQ(got, killed ? kItems : 0u);
    EXPECT_EQ(OwnerWord::of(ring->peers().owner_word(1).load()).owner, killed ? c0 : 1u);
    ring->sweep_dead();
    EXPECT_EQ(ring->peers().consumer_count().load(), killed ? 1u : 2u);
    EXPECT_EQ(ring->peers().producer_count().load(), killed ? 1u : 2u);
    EXPECT_EQ(named_pid(ring->peers().producer_pid(0).load()), killed ? 0 : peer);

    ::kill(peer, SIGKILL);
    EXPECT_EQ(qt::wait_child(peer), -1);
  }
}

TEST(AdaptiveTransfer, ThreadsPassItemsThroughEveryShape) {
  constexpr std::uint32_t kItems = 20'000;
  for (RingShape shape : {RingShape::Spsc, RingShape::Mpsc, RingShape::Mpmc, RingShape::Vyukov}) {
    auto ring = *AdaptiveRing::new_anonymous(1, 1, 64);
    const auto p = ring->register_producer().value();
    const auto c = ring->register_consumer().value();
    ring->set_auto_shape(false);
    ASSERT_TRUE(ring->set_shape(shape));
    std::thread producer([&] {
      for (std::uint32_t n = 0; n < kItems; ++n) {
        std::byte v[8];
        std::memcpy(v, &n, 4);
        std::memcpy(v + 4, &n, 4);
        while (!ring->send(p, v)) std::this_thread::yield();
      }
    });
    std::uint32_t next = 0;
    while (next < kItems) {
      Slot s{};
      if (!ring->recv(c, s)) continue;
      std::uint32_t a, b;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + 4, 4);
      ASSERT_EQ(a, next);
      ASSERT_EQ(b, next);
      ++next;
    }
    producer.join();
    EXPECT_TRUE(ring->is_empty()) << ring_shape_name(shape);
  }
}

// Producer processes send while registrations move the ring Spsc -> Mpsc ->
// Mpmc -> Spsc: every item arrives once, each consumer sees each producer's
// items in order, so items of an old backing come out before newer ones.
TEST(AdaptiveTransfer, RegistrationsWalkTheShapesUnderTraffic) {
  qt::ScratchDir dir;
  const std::string base = dir.file("walk");
  constexpr std::uint32_t kA = 700'000, kB = 300'000;
  struct Shared {
    std::atomic<std::uint32_t> a_sent, b_sent, b_done, d_in, d_got, stop_d, a_may_exit, d_bad;
    std::atomic<std::uint8_t> seen[kA + kB];
  };
  qt::SharedWithChildren<Shared> sh;
  auto ring = *AdaptiveRing::create_files(base, 2, 2, 1024);
  const auto c0 = ring->register_consumer().value();
  // Marks one received item; false for a damaged, unknown or repeated one, or
  // one out of order in this consumer's stream.
  auto mark = [&](const Slot& s, std::array<std::int64_t, 2>& last) {
    auto d = decode(s);
    if (!d || d->first > 1 || d->second >= (d->first == 0 ? kA : kB)) return false;
    if (static_cast<std::int64_t>(d->second) <= last[d->first]) return false;
    last[d->first] = d->second;
    return sh->seen[(d->first == 0 ? 0 : kA) + d->second].fetch_add(1) == 0;
  };
  pid_t a = qt::fork_child([&] {
    auto r = *AdaptiveRing::attach_files(base, 2, 2, 1024);
    const auto id = r->register_producer().value();
    for (std::uint32_t n = 0; n < kA; ++n) {
      auto v = item(0, n);
      while (!r->send(id, v)) std::this_thread::yield();
      sh->a_sent.store(n + 1, std::memory_order_relaxed);
    }
    while (sh->a_may_exit.load() == 0) std::this_thread::yield();
    return 0;
  });
  pid_t b = -1, d = -1;
  std::array<std::int64_t, 2> last{-1, -1};
  std::uint64_t got = 0;
  std::uint8_t walked = 0;
  bool bad = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got + sh->d_got.load() < kA + kB && std::chrono::steady_clock::now() < deadline) {
    const std::uint32_t a_sent = sh->a_sent.load(std::memory_order_relaxed);
    if (b < 0 && a_sent > 100'000) {
      b = qt::fork_child([&] {
        auto r = *AdaptiveRing::attach_files(base, 2, 2, 1024);
        const auto id = r->register_producer().value();  // Mpsc
        for (std::uint32_t n = 0; n < kB; ++n) {
          auto v = item(1, n);
          while (!r->send(id, v)) std::this_thread::yield();
          sh->b_sent.store(n + 1, std::memory_order_relaxed);
        }
        sh->b_done = 1;
        return 0;
      });
    }
    if (d < 0 && sh->b_sent.load(std::memory_order_relaxed) > 50'000) {
      d = qt::fork_child([&] {
        auto r = *AdaptiveRing::attach_files(base, 2, 2, 1024);
        const auto me = r->register_consumer().value();  // Mpmc
        sh->d_in = 1;
        std::array<std::int64_t, 2> mine{-1, -1};
        while (sh->stop_d.load() == 0) {
          Slot s{};
          if (!r->recv(me, s)) continue;
          if (!mark(s, mine)) sh->d_bad = 1;
          sh->d_got.fetch_add(1);
        }
        r->release_consumer(me);  // back to one producer and one consumer: Spsc
        return 0;
      });
    }
    // B gone (a later sweep takes its id back) and D has had its share: D leaves.
    if (b > 0 && sh->b_done.load() != 0) {
      EXPECT_EQ(qt::wait_child(b), 0);
      b = 0;
    }
    if (b == 0 && d > 0 && sh->stop_d.load() == 0 && sh->d_got.load() > 20'000) sh->stop_d = 1;
    // Between D's start and its registration this consumer stands aside, so the traffic
    // waits for D however late a loaded machine runs it, rather than end without it.
    if (d > 0 && sh->d_in.load() == 0) {
      std::this_thread::yield();
      continue;
    }
    Slot s{};
    if (ring->recv(c0, s)) {
      if (!mark(s, last)) bad = true;
      ++got;
    }
    walked |= ring->walked_shapes();
  }
  if (b > 0) {
    EXPECT_EQ(qt::wait_child(b), 0);
  }
  sh->stop_d = 1;
  if (d > 0) {
    EXPECT_EQ(qt::wait_child(d), 0);  // it has released its id
  }
  ring->resync_if_moved();
  sh->a_may_exit = 1;
  EXPECT_EQ(qt::wait_child(a), 0);
  EXPECT_FALSE(bad);
  EXPECT_EQ(sh->d_bad.load(), 0u);
  EXPECT_EQ(got + sh->d_got.load(), kA + kB);
  EXPECT_GT(sh->d_got.load(), 0u);
  EXPECT_EQ(walked & 0b0111, 0b0111);
  EXPECT_EQ(ring->shape(), RingShape::Spsc);
  EXPECT_TRUE(ring->is_empty());
}
