// The locale ring: routing, moves under traffic in threads and processes,
// registration across its three backings, and its names.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "locale_scratch.hpp"
#include "test_support.hpp"
#include "vrel/channels/locale_adaptive_ring.hpp"
#include "vrel/channels/locale_gates.hpp"
#include "vrel/channels/locale_sidecar.hpp"
#include "vrel/files/shm_file.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using Slot = std::array<std::byte, 64>;

namespace {

// Item n of sender s: the two numbers, then a pattern of both.
Slot item(std::uint32_t s, std::uint32_t n) {
  Slot v{};
  std::memcpy(v.data(), &s, 4);
  std::memcpy(v.data() + 4, &n, 4);
  for (std::size_t i = 8; i < 24; ++i) v[i] = static_cast<std::byte>(s * 7 + n + i);
  return v;
}

LocaleAdaptiveRing::Geometry geometry(std::uint64_t capacity, std::uint64_t producers = 1) {
  return {capacity, producers, 1, false};
}

SharedLocaleRing made(const std::string& path, LocaleAdaptiveRing::Geometry g) {
  auto r = LocaleAdaptiveRing::create(path, g);
  if (!r) throw std::runtime_error("create: " + r.error().debug());
  return *r;
}

// The item's 24 meaningful bytes (a stamped slot holds at most 56).
void send_retrying(LocaleAdaptiveRing& ring, std::uint64_t producer, const Slot& v) {
  for (;;) {
    auto sent = ring.send(producer, std::span(v).first(24));
    if (sent) return;
    if (sent.error().code != RingError::Code::Full) throw std::runtime_error("send: " + sent.error().debug());
    std::this_thread::yield();
  }
}

// Checks what one receiver saw: every item of every sender once, each sender's in order.
struct Tally {
  std::map<std::uint32_t, std::uint32_t> next;
  std::uint64_t taken = 0;
  std::string fault;

  void see(const Slot& s) {
    std::uint32_t who, n;
    std::memcpy(&who, s.data(), 4);
    std::memcpy(&n, s.data() + 4, 4);
    if (s != item(who, n)) fault = "damaged item";
    if (n != next[who]) fault = "sender " + std::to_string(who) + " item " + std::to_string(n) + " where " +
                                std::to_string(next[who]) + " was due";
    next[who] = n + 1;
    ++taken;
  }
};

bool shm_exists(const std::string& key) { return std::filesystem::exists("/dev/shm/quenlor_" + key); }

// A child that registers a producer on the ring at `path` and then waits to be
// killed; answered once it has registered (-1 if it could not).
pid_t registered_peer(const std::string& path, const LocaleAdaptiveRing::Geometry& g) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t peer = qt::fork_child([&] {
    auto mine = LocaleAdaptiveRing::attach(path, g);
    if (!mine || !(*mine)->register_producer()) return 2;
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char r = 0;
  const bool registered = ::read(ready[0], &r, 1) == 1;
  ::close(ready[0]);
  return registered ? peer : -1;
}

}  // namespace

TEST(LocaleRingWords, ParseAndShmNames) {
  EXPECT_EQ(parse_locale("anon"), Locale::Anon);
  EXPECT_EQ(parse_locale("file"), Locale::File);
  EXPECT_EQ(parse_locale("shmfs"), Locale::Shmfs);
  for (const char* word : {"ANON", "disk", "", "file "}) EXPECT_FALSE(parse_locale(word)) << word;
  EXPECT_EQ(unknown_locale("ANON"), "unknown locale ANON, expected anon, file or shmfs");
  // A ring name of 0 is a tag cell an earlier build made: the prefix it used.
  const std::pair<const char*, const char*> names[] = {
      {"/a/q", "locale_q"},    {"/b/q", "locale_q"},          {"/tmp/q/", "locale_q"},
      {"/tmp/q/.", "locale_q"}, {"q", "locale_q"},             {"", "locale_locale_ring"},
      {"/", "locale_locale_ring"}, {".", "locale_locale_ring"}, {"/tmp/..", "locale_locale_ring"},
      {"/tmp/a b", "locale_a b"}, {"/tmp/\xff", "locale_\xef\xbf\xbd"},
  };
  for (auto [path, name] : names) EXPECT_EQ(locale_shm_name(path, 0), name) << path;
  EXPECT_EQ(locale_shm_name("/a/q", 0xab), "locale_q_00000000000000ab");
  EXPECT_EQ(locale_shm_name("/", ~std::uint64_t{0}), "locale_locale_ring_ffffffffffffffff");
  // A long component is cut to 64 bytes, never inside a character: "é" is two.
  const std::string long_name = "/d/" + std::string(63, 'a') + "\xc3\xa9" + std::string(300, 'b');
  EXPECT_EQ(locale_shm_name(long_name, 1), "locale_" + std::string(63, 'a') + "_0000000000000001");
}

TEST(LocaleRing, RingsWhosePathsEndAlikeHaveSharedMemoryOfTheirOwn) {
  qt::LocaleScratch one, two;
  const std::string a = one.ring_path("alike");
  const std::string name = std::filesystem::path(a).filename().string();
  const std::string b = two.file(name);
  auto first = made(a, geometry(8));
  auto second = made(b, geometry(8));
  auto again = made(a, geometry(8));
  EXPECT_EQ(first->shm_name().rfind("locale_" + name + "_", 0), 0u) << first->shm_name();
  EXPECT_NE(first->shm_name(), second->shm_name());
  EXPECT_EQ(again->shm_name(), first->shm_name());
  const std::uint64_t p = *first->register_producer();
  const std::uint64_t c = *second->register_consumer();
  ASSERT_TRUE(first->migrate_to(Locale::Shmfs));
  ASSERT_TRUE(second->migrate_to(Locale::Shmfs));
  ASSERT_TRUE(first->send(p, item(0, 1)));
  Slot s{};
  EXPECT_FALSE(second->recv(c, s));
  EXPECT_TRUE(again->recv(*again->register_consumer(), s));
}

TEST(LocaleRing, ProducersPastTheGeometryAreRefused) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("count"), geometry(8, 2));
  EXPECT_EQ(*ring->register_producer(), 0u);
  EXPECT_EQ(*ring->register_producer(), 1u);
  auto past = ring->register_producer();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, RegistrationError::Code::TooManyProducers);
  for (Locale l : {Locale::Anon, Locale::File, Locale::Shmfs}) {
    EXPECT_FALSE(ring->backing(l).peers().producer_claimed(2)) << locale_name(l);
    EXPECT_EQ(ring->backing(l).peers().published_rings().load(), 2u) << locale_name(l);
  }
}

TEST(LocaleRing, FreshRingMovesAndCountsGenerations) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("g"), geometry(8));
  EXPECT_EQ(ring->locale(), Locale::Anon);
  EXPECT_EQ(ring->generation(), 0u);
  ASSERT_TRUE(ring->migrate_to(Locale::Anon));  // already there: nothing steps
  EXPECT_EQ(ring->generation(), 0u);
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  for (std::uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  EXPECT_EQ(ring->locale(), Locale::File);
  EXPECT_EQ(ring->generation(), 1u);
  ASSERT_TRUE(ring->send(p, item(0, 5)));
  ASSERT_TRUE(ring->migrate_to(Locale::Anon));
  EXPECT_EQ(ring->generation(), 2u);
  Tally tally;
  Slot s{};
  while (ring->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.taken, 6u);
  EXPECT_EQ(tally.fault, "");
}

TEST(LocaleRing, AMoveTheTargetCannotHoldMovesNothing) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("full"), geometry(4));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  // Items wait in the file locale while the ring is in anon, which is full.
  for (std::uint32_t n = 0; n < 2; ++n) ASSERT_TRUE(ring->backing(Locale::File).send(p, item(1, n)));
  for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  auto moved = ring->migrate_to(Locale::File);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, RingError::Code::Full);
  EXPECT_EQ(ring->locale(), Locale::Anon);
  EXPECT_EQ(ring->generation(), 1u);  // stepped at the start of the move all the same
  Tally tally;
  Slot s{};
  while (ring->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.taken, 4u);  // every item stayed where it was
  EXPECT_EQ(tally.fault, "");
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  tally = {};
  while (ring->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.taken, 2u);
}

// Two sender threads and a receiver thread while the ring tours anon -> file ->
// shmfs -> file -> anon 20 times.
void tour_with_threads(bool stamped) {
  qt::LocaleScratch dir;
  auto g = geometry(64, 2);
  g.stamped = stamped;
  auto ring = made(dir.ring_path("travel"), g);
  if (stamped) {
    ASSERT_TRUE(ring->set_ordering_mode(OrderingMode::MergeByStamp));
  }
  const std::uint64_t p0 = *ring->register_producer();
  const std::uint64_t p1 = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  constexpr std::uint32_t kEach = 40'000;
  std::atomic<bool> senders_done{false};
  std::vector<std::thread> senders;
  for (std::uint64_t p : {p0, p1}) {
    senders.emplace_back([&, p] {
      for (std::uint32_t n = 0; n < kEach; ++n) send_retrying(*ring, p, item(static_cast<std::uint32_t>(p), n));
    });
  }
  Tally tally;
  std::thread receiver([&] {
    Slot s{};
    while (tally.taken < 2 * kEach && tally.fault.empty()) {
      if (ring->recv(c, s)) {
        tally.see(s);
      } else {
        std::this_thread::yield();
      }
    }
  });
  const Locale tour[] = {Locale::File, Locale::Shmfs, Locale::File, Locale::Anon};
  for (int round = 0; round < 20; ++round) {
    for (Locale l : tour) {
      auto moved = ring->migrate_to(l);
      ASSERT_TRUE(moved) << moved.error().debug();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_EQ(tally.fault, "");
  EXPECT_EQ(tally.taken, 2 * kEach);
  EXPECT_EQ(ring->generation(), 80u);
}

TEST(LocaleRing, ThreadsSendAndReceiveWhileTheRingTravels) { tour_with_threads(false); }
TEST(LocaleRing, StampedItemsMergeAcrossMoves) { tour_with_threads(true); }

// Two sender processes, a receiver process and a mover process; the ring goes
// file -> shmfs -> file (the anon locale belongs to each process alone).
TEST(LocaleRing, ProcessesSendAndReceiveWhileTheRingTravels) {
  if (qt::kSanitized) GTEST_SKIP() << "forks children of a threaded process";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("procs");
  const auto g = geometry(256, 2);
  constexpr std::uint32_t kEach = 50'000;
  struct Shared {
    std::atomic<int> ready;
    std::atomic<std::uint64_t> taken;
    char fault[128];
  };
  qt::SharedWithChildren<Shared> shared;
  auto ring = made(path, g);
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t c = *ring->register_consumer();
  std::vector<pid_t> children;
  for (std::uint32_t who = 0; who < 2; ++who) {
    children.push_back(qt::fork_child([&, who] {
      auto mine = LocaleAdaptiveRing::attach(path, g);
      if (!mine) return 2;
      const std::uint64_t p = *(*mine)->register_producer();
      shared->ready.fetch_add(1);
      while (shared->ready.load() < 3) std::this_thread::yield();
      for (std::uint32_t n = 0; n < kEach; ++n) send_retrying(**mine, p, item(who, n));
      return 0;
    }));
  }
  children.push_back(qt::fork_child([&] {
    auto mine = LocaleAdaptiveRing::attach(path, g);
    if (!mine) return 2;
    shared->ready.fetch_add(1);
    Tally tally;
    Slot s{};
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tally.taken < 2 * kEach && tally.fault.empty() && std::chrono::steady_clock::now() < give_up) {
      if ((*mine)->recv(c, s)) {
        tally.see(s);
      } else {
        std::this_thread::yield();
      }
    }
    shared->taken.store(tally.taken);
    std::strncpy(shared->fault, tally.fault.c_str(), sizeof shared->fault - 1);
    return tally.fault.empty() ? 0 : 1;
  }));
  children.push_back(qt::fork_child([&] {
    auto mine = LocaleAdaptiveRing::attach(path, g);
    if (!mine) return 2;
    while (shared->ready.load() < 3) std::this_thread::yield();
    for (int round = 0; round < 20; ++round) {
      for (Locale l : {Locale::Shmfs, Locale::File}) {
        if (!(*mine)->migrate_to(l)) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return 0;
  }));
  for (pid_t child : children) EXPECT_EQ(qt::wait_child(child, std::chrono::seconds(90)), 0);
  EXPECT_STREQ(shared->fault, "");
  EXPECT_EQ(shared->taken.load(), 2u * kEach);
  EXPECT_EQ(ring->generation(), 41u);  // the parent's move to file, then 40
  EXPECT_EQ(ring->locale(), Locale::File);
}

// A sender whose fellow sender ended while its own items waited in its ring of
// the Mpsc shape must not go on in the Spsc ring: a receiver still walking by
// the shapes it last knew reads the Spsc ring first, and would take the newer
// items before the older ones (in the processes test above, a whole ring's
// worth skipped near the end, once the first sender had exited and a move made
// the handles look again). The moves here make every handle look again at once.
// So too with no receiver registered yet, where the counts call for no shape:
// the sender kept the Spsc shape it had, and the receiver that came next took
// the newer items first.
TEST(LocaleRing, ASenderWhosePeerEndedKeepsItsOlderItemsFirst) {
  if (qt::kSanitized) GTEST_SKIP() << "forks children of a threaded process";
  for (const bool receiver_first : {true, false}) {
    SCOPED_TRACE(receiver_first ? "the receiver registered first" : "the receiver registered last");
    qt::LocaleScratch dir;
    const std::string path = dir.ring_path("peer-ended");
    const auto g = geometry(16, 2);
    auto ring = made(path, g);
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    std::uint64_t c = receiver_first ? *ring->register_consumer() : 0;
    const std::uint64_t p = *ring->register_producer();
    const pid_t peer = registered_peer(path, g);
    ASSERT_GT(peer, 0);
    for (std::uint32_t n = 0; n < 4; ++n) send_retrying(*ring, p, item(0, n));  // the Mpsc shape: two senders
    ::kill(peer, SIGKILL);
    EXPECT_EQ(qt::wait_child(peer, std::chrono::seconds(10)), -1);
    // The move carries the four to the Shmfs place, where this sender's handle
    // now counts one sender.
    ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
    for (std::uint32_t n = 4; n < 8; ++n) send_retrying(*ring, p, item(0, n));
    EXPECT_EQ(ring->backing(Locale::Shmfs).spsc().approx_len(), 0u) << "newer items went ahead of older ones";
    if (!receiver_first) c = *ring->register_consumer();
    Tally tally;
    Slot s{};
    for (int n = 0; n < 8; ++n) {
      ASSERT_TRUE(ring->recv(c, s));
      tally.see(s);
    }
    EXPECT_EQ(tally.fault, "");
    // Once the older items are gone, the lone sender takes the Spsc shape.
    send_retrying(*ring, p, item(0, 8));
    EXPECT_EQ(ring->backing(Locale::Shmfs).shape(), RingShape::Spsc);
    ASSERT_TRUE(ring->recv(c, s));
    tally.see(s);
    EXPECT_EQ(tally.fault, "");
  }
}

TEST(LocaleRing, ConcurrentMoversAndASidecarLoseNothing) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("movers"), geometry(128, 1));
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  auto sidecar = LocaleSidecar::start(ring, std::chrono::microseconds(1000));
  ASSERT_TRUE(sidecar);
  std::atomic<bool> stop{false};
  std::vector<std::thread> movers;
  for (Locale l : {Locale::File, Locale::Shmfs}) {
    movers.emplace_back([&, l] {
      while (!stop.load()) {
        ASSERT_TRUE(ring->migrate_to(l));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  (*sidecar)->request(Locale::Shmfs);
  Tally tally;
  std::uint32_t sent = 0;
  Slot s{};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end && tally.fault.empty()) {
    for (int k = 0; k < 16 && ring->send(p, item(0, sent)); ++k) ++sent;
    while (ring->recv(c, s)) tally.see(s);
  }
  stop.store(true);
  for (auto& t : movers) t.join();
  sidecar->reset();
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  while (ring->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.fault, "");
  EXPECT_EQ(tally.taken, sent);
  EXPECT_GT(sent, 1000u);
}

// Holds the first move that carries an item at its first item, until let go.
std::atomic<int> g_moves_held{0};
std::atomic<bool> g_let_move_go{false};
void hold_first_item(bool in_both) {
  if (in_both || g_moves_held.fetch_add(1) != 0) return;
  while (!g_let_move_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A receive that meets a move waits for it, then takes the oldest item from
// the place it left live. It answered Empty while the move held every item,
// so a receiver draining to the end (there while a managed handle's own
// thread moved the ring) stopped short of items that had been sent.
TEST(LocaleRing, AReceiveThatMeetsAMoveWaitsForTheItemsItCarries) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("recv-waits"), geometry(64));
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  for (std::uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  g_moves_held.store(0);
  g_let_move_go.store(false);
  LocaleAdaptiveRing::carrying_hook_for_tests.store(hold_first_item);
  std::expected<void, RingError> moved;
  std::thread mover([&] { moved = ring->migrate_to(Locale::Shmfs); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_moves_held.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> answered{false};
  std::expected<std::uint64_t, RingError> got = std::unexpected(RingError::of(RingError::Code::Empty));
  Slot s{};
  std::thread receiver([&] {
    got = ring->recv(c, s);
    answered.store(true);
  });
  // Long enough for the receive to meet the move (it answered at once).
  for (int waited = 0; waited < 200 && !answered.load(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(answered.load()) << "answered while the move held every item";
  g_let_move_go.store(true);
  mover.join();
  receiver.join();
  LocaleAdaptiveRing::carrying_hook_for_tests.store(nullptr);
  ASSERT_TRUE(moved) << moved.error().debug();
  ASSERT_TRUE(got) << got.error().debug();
  Tally tally;
  tally.see(s);
  while (ring->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.fault, "");
  EXPECT_EQ(tally.taken, 10u);
  EXPECT_EQ(ring->locale(), Locale::Shmfs);
}

// Senders and receivers in processes of their own (two of each, so the Mpmc
// shape, with short items of varying length), movers in two processes and two
// threads going both ways between the shared places, and a managed handle's
// thread pulling the ring towards one of them, on a small ring: every item
// arrives once, and each receiver sees each sender's items in order. At the
// end the receivers drain while the managed thread may still move the ring.
// QUENLOR_LOCALE_STRESS_ITEMS sets the items per sender (more for a longer run).
TEST(LocaleRing, ProcessesAndThreadsMoveTheRingBothWaysUnderTraffic) {
  if (qt::kSanitized) GTEST_SKIP() << "forks children of a threaded process";
  constexpr std::uint32_t kMaxEach = 1u << 20;
  std::uint32_t each = 20'000;
  if (const char* v = std::getenv("QUENLOR_LOCALE_STRESS_ITEMS")) {
    each = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)), 1, kMaxEach);
  }
  struct Shared {
    std::atomic<int> consumers, producers, senders_done;
    std::atomic<bool> stop_moving;
    std::atomic<std::uint64_t> taken, repeats, moves;
    std::atomic<std::uint64_t> seen[2][kMaxEach / 64];
    char fault[2][160];
  };
  qt::SharedWithChildren<Shared> shared;
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("stress");
  const LocaleAdaptiveRing::Geometry g{64, 2, 2, false};
  auto ring = made(path, g);
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto late = [&] { return std::chrono::steady_clock::now() > give_up; };
  auto length = [](std::uint32_t n) { return std::size_t{8} + n % 17; };
  std::vector<pid_t> children;
  for (int r = 0; r < 2; ++r) {
    children.push_back(qt::fork_child([&, r] {
      auto mine = LocaleAdaptiveRing::attach(path, g);
      if (!mine) return 2;
      const std::uint64_t c = *(*mine)->register_consumer();
      shared->consumers.fetch_add(1);
      std::uint32_t last[2] = {0, 0};
      bool any[2] = {false, false};
      std::string fault;
      Slot s{};
      while (shared->taken.load() < 2ull * each && fault.empty() && !late()) {
        auto got = (*mine)->recv(c, s, Interrupt(late));
        if (!got) {
          if (got.error().code != RingError::Code::Empty) fault = "recv: " + got.error().debug();
          std::this_thread::yield();
          continue;
        }
        std::uint32_t who, n;
        std::memcpy(&who, s.data(), 4);
        std::memcpy(&n, s.data() + 4, 4);
        Slot wanted{};
        if (who < 2 && n < each) std::memcpy(wanted.data(), item(who, n).data(), length(n));
        if (who >= 2 || n >= each || s != wanted) {
          fault = "a damaged item";
        } else if (any[who] && n <= last[who]) {
          fault = "sender " + std::to_string(who) + " item " + std::to_string(n) + " after " + std::to_string(last[who]);
        }
        if (!fault.empty()) break;
        last[who] = n;
        any[who] = true;
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if (shared->seen[who][n / 64].fetch_or(bit) & bit) shared->repeats.fetch_add(1);
        shared->taken.fetch_add(1);
      }
      std::strncpy(shared->fault[r], fault.c_str(), sizeof shared->fault[r] - 1);
      return fault.empty() ? 0 : 1;
    }));
  }
  while (shared->consumers.load() < 2 && !late()) std::this_thread::yield();
  std::vector<pid_t> senders;
  for (std::uint32_t who = 0; who < 2; ++who) {
    senders.push_back(qt::fork_child([&, who] {
      auto mine = LocaleAdaptiveRing::attach(path, g);
      if (!mine) return 2;
      const std::uint64_t p = *(*mine)->register_producer();
      shared->producers.fetch_add(1);
      while (shared->producers.load() < 2) std::this_thread::yield();
      for (std::uint32_t n = 0; n < each; ++n) {
        const Slot v = item(who, n);
        for (;;) {
          auto sent = (*mine)->send(p, std::span(v).first(length(n)), Interrupt(late));
          if (sent) break;
          if (sent.error().code != RingError::Code::Full) return 3;
          std::this_thread::yield();
        }
      }
      shared->senders_done.fetch_add(1);
      return 0;
    }));
  }
  auto keep_moving = [&](LocaleAdaptiveRing& r, Locale l) {
    while (!shared->stop_moving.load()) {
      if (!r.migrate_to(l, Interrupt(late))) return false;
      shared->moves.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(100 + 150 * static_cast<int>(l)));
    }
    return true;
  };
  for (Locale l : {Locale::File, Locale::Shmfs}) {
    children.push_back(qt::fork_child([&, l] {
      auto mine = LocaleAdaptiveRing::attach(path, g);
      if (!mine) return 2;
      return keep_moving(**mine, l) ? 0 : 4;
    }));
  }
  auto sidecar = LocaleSidecar::start(ring, std::chrono::microseconds(200));
  ASSERT_TRUE(sidecar);
  (*sidecar)->request(Locale::Shmfs);
  std::atomic<int> failed_moves{0};
  std::vector<std::thread> movers;
  for (Locale l : {Locale::Shmfs, Locale::File}) {
    movers.emplace_back([&, l] {
      if (!keep_moving(*ring, l)) failed_moves.fetch_add(1);
    });
  }
  for (pid_t sender : senders) EXPECT_EQ(qt::wait_child(sender, std::chrono::seconds(120)), 0);
  shared->stop_moving.store(true);
  for (auto& t : movers) t.join();
  for (pid_t child : children) EXPECT_EQ(qt::wait_child(child, std::chrono::seconds(120)), 0);
  sidecar->reset();
  EXPECT_EQ(failed_moves.load(), 0);
  EXPECT_STREQ(shared->fault[0], "");
  EXPECT_STREQ(shared->fault[1], "");
  EXPECT_EQ(shared->repeats.load(), 0u);
  EXPECT_EQ(shared->taken.load(), 2ull * each);
  EXPECT_GT(shared->moves.load(), 20u);
}

// Move bits that no live mover stands behind: a mover that died mid-move
// (its word left behind), or none named at all. Each is a dead move, ended by
// the first send, receive or move that meets it, and the constructor of a
// second handle takes it for one rather than for damage.
TEST(LocaleRing, ADeadMoversWordIsTakenOver) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  pid_t gone = qt::fork_child([] { return 0; });
  ASSERT_EQ(qt::wait_child(gone), 0);
  for (const std::uint64_t mover : {std::uint64_t{1} << 63 | static_cast<std::uint32_t>(gone), std::uint64_t{0}}) {
    SCOPED_TRACE(mover);
    qt::LocaleScratch dir;
    const std::string path = dir.ring_path("dead");
    auto ring = made(path, geometry(8));
    const std::uint64_t p = *ring->register_producer();
    auto gen = AtomicCell::open(path + ".locale.gen.bin", 8);
    auto tag = AtomicCell::open(path + ".locale.tag.bin", 4);
    ASSERT_TRUE(gen && tag);
    auto die_mid_move = [&] {
      gen->spare_u64(16).store(mover);
      gen->spare_u64(24).store(std::uint64_t{1} << 63);
      tag->spare_u64(16).store(std::uint64_t{1} << 63);
    };
    die_mid_move();
    ASSERT_TRUE(made(path, geometry(8)));  // not damage
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto late = [&] { return std::chrono::steady_clock::now() > give_up; };
    ASSERT_TRUE(ring->send(p, item(0, 0), Interrupt(late)));  // waits out nobody
    die_mid_move();
    Slot s{};
    ASSERT_TRUE(ring->recv(0, s, Interrupt(late)));  // a receive ends the dead move too, and takes the item
    EXPECT_EQ(s, item(0, 0));
    EXPECT_EQ(gen->spare_u64(16).load(), 0u);
    EXPECT_EQ(gen->spare_u64(24).load() >> 63, 0u);
    die_mid_move();
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    EXPECT_EQ(gen->spare_u64(16).load(), 0u);
    const std::uint64_t file_bits = std::uint64_t{1} << 61;
    EXPECT_EQ(gen->spare_u64(24).load(), file_bits);
    EXPECT_EQ(tag->spare_u64(16).load(), file_bits);
    EXPECT_EQ(tag->u32().load(), 1u);
  }
}

// The items a receiver takes from `ring`, as (producer, number).
std::vector<std::pair<std::uint32_t, std::uint32_t>> drain(LocaleAdaptiveRing& ring, std::uint64_t consumer) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  Slot s{};
  while (ring.recv(consumer, s)) {
    std::uint32_t who, n;
    std::memcpy(&who, s.data(), 4);
    std::memcpy(&n, s.data() + 4, 4);
    EXPECT_EQ(s, item(who, n)) << "damaged item";
    got.emplace_back(who, n);
  }
  return got;
}

// A sender alone in the Spsc ring goes on in its Mpsc ring once a second sender
// registers, its older items still waiting in the Spsc ring; then both senders
// end. A handle that finds no sender registered any more (the receiver's own in
// the place a move carried the items to, or a fresh one) must still read the
// Spsc ring first. It kept the Spsc shape, which reads that ring last, and
// handed out the newer items first (a ring's worth of them in the storm that
// found it).
TEST(LocaleRing, ASendersOlderItemsComeFirstAfterEverySenderEnded) {
  if (qt::kSanitized) GTEST_SKIP() << "forks children of a threaded process";
  for (const bool fresh_reader : {false, true}) {
    SCOPED_TRACE(fresh_reader ? "a fresh handle reads" : "the receiver's handle reads, in the place moved to");
    qt::LocaleScratch dir;
    const std::string path = dir.ring_path("senders-ended");
    const auto g = geometry(16, 2);
    auto ring = made(path, g);
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    const std::uint64_t c = *ring->register_consumer();
    // 1: the first sent 0-3 alone; 2: a second one registered; 3: the first sent 4-7.
    qt::SharedWithChildren<std::atomic<int>> step;
    auto await = [&](int s) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (step->load() < s && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      return step->load() >= s;
    };
    const pid_t first = qt::fork_child([&] {
      auto mine = LocaleAdaptiveRing::attach(path, g);
      if (!mine || !(*mine)->register_producer()) return 2;
      for (std::uint32_t n = 0; n < 4; ++n) send_retrying(**mine, 0, item(0, n));
      step->store(1);
      if (!await(2)) return 3;
      for (std::uint32_t n = 4; n < 8; ++n) send_retrying(**mine, 0, item(0, n));
      step->store(3);
      for (;;) ::pause();
    });
    ASSERT_TRUE(await(1));
    const pid_t second = registered_peer(path, g);
    ASSERT_GT(second, 0);
    step->store(2);
    ASSERT_TRUE(await(3));
    AdaptiveRing& file = ring->backing(Locale::File);
    ASSERT_EQ(file.spsc().approx_len(), 4u);                      // 0-3
    ASSERT_EQ(file.mpsc_rings()->rings[0]->approx_len(), 4u);     // 4-7
    for (pid_t p : {first, second}) {
      ::kill(p, SIGKILL);
      EXPECT_EQ(qt::wait_child(p, std::chrono::seconds(10)), -1);
    }
    SharedLocaleRing reader = ring;
    if (fresh_reader) {
      reader = *LocaleAdaptiveRing::attach(path, g);
    } else {
      ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
    }
    std::vector<std::uint32_t> got, wanted{0, 1, 2, 3, 4, 5, 6, 7};
    for (auto [who, n] : drain(*reader, c)) got.push_back(n);
    EXPECT_EQ(got, wanted);
  }
}

// Counts a move's carrying steps (two an item: before it goes into the
// target, and once it is there) and kills this process at the k-th.
std::uint32_t g_kill_at, g_steps;
void kill_at_step(bool) {
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}

// A child that moves `ring` to `target` and is killed at carrying step
// `kill_at` (odd: the item only in the source; even: in both places).
pid_t mover_killed_at(LocaleAdaptiveRing& ring, Locale target, std::uint32_t kill_at) {
  return qt::fork_child([&ring, target, kill_at] {
    g_kill_at = kill_at;
    g_steps = 0;
    LocaleAdaptiveRing::carrying_hook_for_tests.store(kill_at_step);
    (void)ring.migrate_to(target);
    return 3;  // the move ended without the kill
  });
}

// A mover killed at each step of carrying an item (before the target has it,
// and once both places hold it), in each kind of ring it carries (the Spsc
// ring, two producers' Mpsc rings, the Vyukov ring), then the next caller
// finishes the move: every item arrives once, each producer's in order, and
// nothing is left behind. The last rows kill the one that finishes too.
TEST(LocaleRing, AMoverKilledWhileCarryingLosesAndRepeatsNothing) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  struct Case {
    std::uint32_t kill_at;  // carrying step, 1-based
    bool vyukov;            // the items wait in the Vyukov ring
    bool finish_by_receiving;
    std::uint32_t finisher_killed_at;  // 0: the first finisher lives
  };
  const Case cases[] = {
      {1, false, false, 0},   {2, false, true, 0},   {121, false, false, 0}, {122, false, true, 0},
      {500, false, false, 0}, {999, false, true, 0}, {1000, false, false, 0}, {1, true, false, 0},
      {2, true, true, 0},     {301, true, false, 0}, {600, true, true, 0},    {122, false, false, 2},
      {122, false, false, 301}, {2, true, false, 2},
  };
  for (const Case k : cases) {
    SCOPED_TRACE(::testing::Message() << "kill at " << k.kill_at << (k.vyukov ? " (vyukov)" : "")
                                      << ", finisher killed at " << k.finisher_killed_at);
    qt::LocaleScratch dir;
    const std::string path = dir.ring_path("killed");
    auto ring = made(path, geometry(512, 2));
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    const std::uint64_t a = *ring->register_producer();
    const std::uint64_t c = *ring->register_consumer();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;
    if (k.vyukov) {
      AdaptiveRing& file = ring->backing(Locale::File);
      file.set_auto_shape(false);
      ASSERT_TRUE(file.set_shape(RingShape::Vyukov));
      for (std::uint32_t n = 0; n < 300; ++n) send_retrying(*ring, a, item(0, n));  // 24 bytes: a Vyukov slot takes 56
      for (std::uint32_t n = 0; n < 300; ++n) sent.emplace_back(0, n);
    } else {
      // Carrying order: a 0-99 (Spsc), a 100-299 (a's Mpsc ring), b 0-199 (b's).
      for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(ring->send(a, item(0, n)));
      const std::uint64_t b = *ring->register_producer();
      for (std::uint32_t n = 100; n < 300; ++n) ASSERT_TRUE(ring->send(a, item(0, n)));
      for (std::uint32_t n = 0; n < 200; ++n) ASSERT_TRUE(ring->send(b, item(1, n)));
      for (std::uint32_t n = 0; n < 300; ++n) sent.emplace_back(0, n);
      for (std::uint32_t n = 0; n < 200; ++n) sent.emplace_back(1, n);
    }
    ASSERT_EQ(qt::wait_child(mover_killed_at(*ring, Locale::Shmfs, k.kill_at)), -1);
    EXPECT_EQ(ring->locale(), Locale::File);  // the dead mover never switched
    if (k.finisher_killed_at != 0) {
      // Killed while it carries the rest (or, done with that, on its way back).
      ASSERT_EQ(qt::wait_child(mover_killed_at(*ring, Locale::File, k.finisher_killed_at)), -1);
    }

    Slot s{};
    if (!k.finish_by_receiving) {
      ASSERT_TRUE(ring->migrate_to(Locale::File));  // finishes it, then moves back
      EXPECT_EQ(ring->locale(), Locale::File);
    }
    auto got = drain(*ring, c);  // the first receive meets the dead move, finishes it and goes on
    EXPECT_EQ(ring->locale(), k.finish_by_receiving ? Locale::Shmfs : Locale::File);
    for (std::uint32_t who : {0u, 1u}) {
      std::vector<std::uint32_t> mine, wanted;
      for (auto [w, n] : got) if (w == who) mine.push_back(n);
      for (auto [w, n] : sent) if (w == who) wanted.push_back(n);
      EXPECT_EQ(mine, wanted) << "producer " << who;
    }
    EXPECT_EQ(got.size(), sent.size());
    // Nothing was stranded in either place.
    ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    EXPECT_FALSE(ring->recv(c, s));
  }
}

// A mover killed half-way through its carriage, and a finisher that gives up
// (here stopped while a live call's line is busy): the ring stays shut until a
// finish succeeds. Let in, a receive would take the source's newer items while
// the older ones wait in the target, and a send would spin on the move it
// cannot end instead of answering Interrupted.
TEST(LocaleRing, AHalfDoneMoveStaysShutUntilItIsFinished) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("half");
  auto ring = made(path, geometry(256));
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  ASSERT_EQ(qt::wait_child(mover_killed_at(*ring, Locale::Shmfs, 20)), -1);  // item 9 in both places

  auto gates = LocaleGates::open(path + ".locale.gates.bin");
  ASSERT_TRUE(gates);
  LocaleGates::Line* busy = gates->line();
  ASSERT_NE(busy, nullptr);
  LocaleGates::announce(*busy);  // a live caller inside a call: the finish waits for it
  auto always = [] { return true; };
  const Interrupt stop(always);
  Slot s{};
  const auto interrupted = std::unexpected(RingError::io(IoErrorKind::Interrupted));
  EXPECT_EQ(ring->recv(c, s, stop), interrupted);
  auto sent = ring->send(p, item(0, 100), stop);
  EXPECT_EQ(sent, interrupted);
  EXPECT_EQ(ring->recv(c, s, stop), interrupted);  // still shut: the source's newer items stay put
  LocaleGates::withdraw(*busy);

  std::vector<std::uint32_t> got, wanted;
  for (auto [who, n] : drain(*ring, c)) got.push_back(n);  // the first receive finishes the move
  EXPECT_EQ(ring->locale(), Locale::Shmfs);
  for (std::uint32_t n = 0; n < 100; ++n) wanted.push_back(n);
  EXPECT_EQ(got, wanted);
}

// A caller killed inside a call leaves its gate line marked busy, and its pid goes
// to another process, whose first thread bears the dead caller's thread id too. A
// thread looking for a line when every other one is taken takes that one, and a
// move no longer waits for it; both waited for the stranger for as long as it lived
// (the line named its thread by pid and thread id alone). A line as the build before
// named its owner, without the start code, is taken back by the move all the same:
// the stranger does not map the gates file, as a caller inside a call does.
TEST(LocaleGates, ADeadCallersLineIsTakenBackWhileAnotherProcessHasItsPid) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  if (::geteuid() != 0) GTEST_SKIP() << "handing a pid to another process needs root (ns_last_pid)";
  for (const bool start_code : {true, false}) {
    SCOPED_TRACE(start_code ? "a line naming its process's start" : "a line an earlier build wrote");
    qt::LocaleScratch dir;
    const std::string at = dir.file("gates.bin");
    auto gates = LocaleGates::create_or_attach(at);
    ASSERT_TRUE(gates);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t caller = qt::fork_child([&] {
      auto mine = LocaleGates::open(at);
      LocaleGates::Line* line = mine ? mine->line() : nullptr;
      if (line == nullptr) return 2;
      LocaleGates::announce(*line);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    });
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    ::kill(caller, SIGKILL);
    ASSERT_EQ(qt::wait_child(caller), -1);

    // The dead caller's line, as the file holds it (owner, then busy).
    auto owner_at = [&](std::uint64_t i) {
      std::uint64_t words[2] = {};
      EXPECT_EQ(::pread(gates->fd(), words, sizeof words, static_cast<off_t>(128 + 128 * i)), 16);
      return std::pair(words[0], words[1]);
    };
    std::uint64_t dead_line = LocaleGates::kSlots;
    for (std::uint64_t i = 0; i < LocaleGates::kSlots; ++i) {
      if (auto [owner, busy] = owner_at(i); static_cast<pid_t>(owner & 0xFFFF'FFFF) == caller && busy == 1) dead_line = i;
    }
    ASSERT_LT(dead_line, LocaleGates::kSlots);
    if (!start_code) {
      const std::uint64_t ids_alone = owner_at(dead_line).first & ((std::uint64_t{1} << 54) - 1);
      ASSERT_EQ(::pwrite(gates->fd(), &ids_alone, 8, static_cast<off_t>(128 + 128 * dead_line)), 8);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the stranger starts a clock tick later
    const pid_t stranger = qt::fork_child_at_pid(caller, []() -> int {
      ::execlp("sleep", "sleep", "300", nullptr);  // unrelated: it maps nothing of ours
      return 3;
    });
    if (stranger < 0) GTEST_SKIP() << "the dead caller's pid could not be handed on";
    if (start_code) {
      std::vector<LocaleGates> others;  // this thread's lines, one per handle: all but the dead one
      others.reserve(LocaleGates::kSlots);
      while (others.size() + 1 < LocaleGates::kSlots) {
        others.push_back(*LocaleGates::open(at));
        ASSERT_NE(others.back().line(), nullptr);
      }
      auto last = LocaleGates::open(at);
      ASSERT_TRUE(last);
      LocaleGates::Line* taken = last->line();
      EXPECT_NE(taken, nullptr) << "the dead caller's line was judged alive";
      const auto [owner, busy] = owner_at(dead_line);
      EXPECT_EQ(static_cast<pid_t>(owner & 0xFFFF'FFFF), ::getpid());
      EXPECT_EQ(busy, 0u);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(gates->wait_idle(t0 + std::chrono::seconds(5), Interrupt{})) << "a move waited for the stranger";
    ::kill(stranger, SIGKILL);
    qt::wait_child(stranger);
  }
}

// A move into `anon` whose mover dies is rolled back: the items still in the
// source stay live there, the one in hand among them (those carried went with
// the dead mover's memory). One out of `anon` ends in its target, holding
// once what the dead mover carried there.
TEST(LocaleRing, ADeadMoveIntoOrOutOfAnonEndsOnItsSharedSide) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("anon");
  auto ring = made(path, geometry(256));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  for (std::uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  ASSERT_EQ(qt::wait_child(mover_killed_at(*ring, Locale::Anon, 20)), -1);  // item 9 in both places
  std::vector<std::uint32_t> got, wanted;
  for (auto [who, n] : drain(*ring, c)) got.push_back(n);  // the first receive rolls the dead move back
  EXPECT_EQ(ring->locale(), Locale::File);
  for (std::uint32_t n = 9; n < 50; ++n) wanted.push_back(n);  // 0-8 went with the dead mover's memory
  EXPECT_EQ(got, wanted);

  ASSERT_TRUE(ring->migrate_to(Locale::Anon));
  // A child sends into its own memory and dies moving that to the file
  // locale: what it carried stands there once (9 in hand), the rest went with it.
  pid_t child = qt::fork_child([&] {
    for (std::uint32_t n = 0; n < 50; ++n) {
      if (!ring->send(p, item(1, n))) return 4;
    }
    g_kill_at = 20;
    g_steps = 0;
    LocaleAdaptiveRing::carrying_hook_for_tests.store(kill_at_step);
    (void)ring->migrate_to(Locale::File);
    return 3;
  });
  ASSERT_EQ(qt::wait_child(child), -1);
  std::vector<std::uint32_t> after;
  // The first receive finishes the dead move (this process's anon holds nothing).
  for (auto [who, n] : drain(*ring, c)) after.push_back(n);
  EXPECT_EQ(ring->locale(), Locale::File);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = 0; n < 10; ++n) expected.push_back(n);
  EXPECT_EQ(after, expected);
}

TEST(LocaleRing, RegistrationSpansTheBackingsAndIsUndone) {
  qt::LocaleScratch dir;
  auto ring = made(dir.ring_path("reg"), geometry(8, 4));
  auto claimed = [&](Locale l, std::uint64_t id) { return ring->backing(l).peers().producer_claimed(id); };
  auto count = [&](Locale l) { return ring->backing(l).peers().producer_count().load(); };
  EXPECT_EQ(*ring->register_producer(), 0u);
  for (Locale l : {Locale::Anon, Locale::File, Locale::Shmfs}) EXPECT_TRUE(claimed(l, 0));
  for (int which : {1, 0}) {  // the shmfs claim fails, then the anon claim
    LocaleAdaptiveRing::fail_claim_for_tests.store(which);
    auto id = ring->register_producer();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, RegistrationError::Code::GrowthFailed);
    for (Locale l : {Locale::Anon, Locale::File, Locale::Shmfs}) {
      EXPECT_FALSE(claimed(l, 1)) << which << " " << locale_name(l);
      EXPECT_EQ(count(l), 1u) << which << " " << locale_name(l);
    }
  }
  EXPECT_EQ(*ring->register_producer(), 1u);
  EXPECT_EQ(*ring->register_consumer(), 0u);
  for (Locale l : {Locale::Anon, Locale::File, Locale::Shmfs}) {
    EXPECT_TRUE(ring->backing(l).peers().consumer_claimed(0));
    EXPECT_EQ(ring->backing(l).peers().consumer_count().load(), 1u);
  }
}

TEST(LocaleRing, ASecondConstructorKeepsTheSharedMemoryItems) {
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("second");
  auto ring = made(path, geometry(8));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
  for (std::uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  auto again = made(path, geometry(8));
  Tally tally;
  Slot s{};
  while (again->recv(c, s)) tally.see(s);
  EXPECT_EQ(tally.taken, 5u);
  EXPECT_EQ(tally.fault, "");
}

TEST(LocaleRing, TheLastHandleInAProcessRemovesEveryName) {
  qt::LocaleScratch dir;
  const std::string path = dir.ring_path("names");
  auto first = made(path, geometry(8, 2));
  auto second = made(path, geometry(8, 2));
  const std::string name = first->shm_name();
  EXPECT_EQ(second->shm_name(), name);
  EXPECT_TRUE(std::filesystem::exists(path + ".locale.tag.bin"));
  EXPECT_TRUE(shm_exists(name + "_peers"));
  first.reset();  // another handle of the path remains
  EXPECT_TRUE(std::filesystem::exists(path + ".locale.file.ring.peers.bin"));
  EXPECT_TRUE(shm_exists(name + "_mpsc_1"));
  second.reset();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  for (const char* suffix : {"_peers", "_spsc", "_vyukov", "_mpsc_0", "_mpsc_1", "_mpmc_1"}) {
    EXPECT_FALSE(shm_exists(name + suffix)) << suffix;
  }
}
