// The locale ring: routing, moves under traffic in threads and processes,
// registration across its three backings, and its names.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A path whose final component no other run shares (the shmfs locale is named
// by it alone).
std::string ring_path(const qt::ScratchDir& dir, const std::string& name) {
  return dir.file(std::filesystem::path(dir.path()).filename().string() + "-" + name);
}

bool shm_exists(const std::string& key) { return std::filesystem::exists("/dev/shm/quenlor_" + key); }

}  // namespace

TEST(LocaleRingWords, ParseAndShmNames) {
  EXPECT_EQ(parse_locale("anon"), Locale::Anon);
  EXPECT_EQ(parse_locale("file"), Locale::File);
  EXPECT_EQ(parse_locale("shmfs"), Locale::Shmfs);
  for (const char* word : {"ANON", "disk", "", "file "}) EXPECT_FALSE(parse_locale(word)) << word;
  EXPECT_EQ(unknown_locale("ANON"), "unknown locale ANON, expected anon, file or shmfs");
  const std::pair<const char*, const char*> names[] = {
      {"/a/q", "locale_q"},    {"/b/q", "locale_q"},          {"/tmp/q/", "locale_q"},
      {"/tmp/q/.", "locale_q"}, {"q", "locale_q"},             {"", "locale_locale_ring"},
      {"/", "locale_locale_ring"}, {".", "locale_locale_ring"}, {"/tmp/..", "locale_locale_ring"},
      {"/tmp/a b", "locale_a b"}, {"/tmp/\xff", "locale_\xef\xbf\xbd"},
  };
  for (auto [path, name] : names) EXPECT_EQ(locale_shm_name(path), name) << path;
}

TEST(LocaleRing, FreshRingMovesAndCountsGenerations) {
  qt::ScratchDir dir;
  auto ring = made(ring_path(dir, "g"), geometry(8));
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
  qt::ScratchDir dir;
  auto ring = made(ring_path(dir, "full"), geometry(4));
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
  qt::ScratchDir dir;
  auto g = geometry(64, 2);
  g.stamped = stamped;
  auto ring = made(ring_path(dir, "travel"), g);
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
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "procs");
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
TEST(LocaleRing, ASenderWhosePeerEndedKeepsItsOlderItemsFirst) {
  if (qt::kSanitized) GTEST_SKIP() << "forks children of a threaded process";
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "peer-ended");
  const auto g = geometry(16, 2);
  auto ring = made(path, g);
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t c = *ring->register_consumer();
  const std::uint64_t p = *ring->register_producer();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t peer = qt::fork_child([&] {
    auto mine = LocaleAdaptiveRing::attach(path, g);
    if (!mine || !(*mine)->register_producer()) return 2;
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  });
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  for (std::uint32_t n = 0; n < 4; ++n) send_retrying(*ring, p, item(0, n));  // the Mpsc shape: two senders
  ::kill(peer, SIGKILL);
  EXPECT_EQ(qt::wait_child(peer, std::chrono::seconds(10)), -1);
  ::close(ready[0]);
  ::close(ready[1]);
  // The move carries the four to the Shmfs place, where this sender's handle
  // now counts one sender.
  ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
  for (std::uint32_t n = 4; n < 8; ++n) send_retrying(*ring, p, item(0, n));
  EXPECT_EQ(ring->backing(Locale::Shmfs).spsc().approx_len(), 0u) << "newer items went ahead of older ones";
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

TEST(LocaleRing, ConcurrentMoversAndASidecarLoseNothing) {
  qt::ScratchDir dir;
  auto ring = made(ring_path(dir, "movers"), geometry(128, 1));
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

TEST(LocaleRing, ADeadMoversWordIsTakenOver) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "dead");
  auto ring = made(path, geometry(8));
  const std::uint64_t p = *ring->register_producer();
  pid_t gone = qt::fork_child([] { return 0; });
  ASSERT_EQ(qt::wait_child(gone), 0);
  // A mover that died mid-move: its word and the move bit stay behind.
  auto gen = AtomicCell::open(path + ".locale.gen.bin", 8);
  auto tag = AtomicCell::open(path + ".locale.tag.bin", 4);
  ASSERT_TRUE(gen && tag);
  auto die_mid_move = [&] {
    gen->spare_u64(16).store(static_cast<std::uint32_t>(gone));
    gen->spare_u64(24).store(std::uint64_t{1} << 63);
    tag->spare_u64(16).store(std::uint64_t{1} << 63);
  };
  die_mid_move();
  ASSERT_TRUE(ring->send(p, item(0, 0)));  // waits out nobody
  die_mid_move();
  Slot s{};
  EXPECT_FALSE(ring->recv(0, s));  // a receive ends the dead move too
  EXPECT_EQ(gen->spare_u64(16).load(), 0u);
  die_mid_move();
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  EXPECT_EQ(gen->spare_u64(16).load(), 0u);
  const std::uint64_t file_bits = std::uint64_t{1} << 61;
  EXPECT_EQ(gen->spare_u64(24).load(), file_bits);
  EXPECT_EQ(tag->spare_u64(16).load(), file_bits);
  EXPECT_EQ(tag->u32().load(), 1u);
}

// A mover killed with the k-th item of its move in hand (taken from the
// source, not yet in the target): the next caller carries the rest over after
// the items already moved and makes the target live, so only that item is lost
// and every producer's order holds. The items wait in the Spsc ring and in two
// Mpsc rings, so kills fall in each; the last case dies on the move's last item.
TEST(LocaleRing, AMoverKilledWhileCarryingLosesOnlyTheItemInHand) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  struct Case {
    std::uint32_t kill_at;  // 1-based, in carrying order
    bool finish_by_receiving;
  };
  for (const Case k : {Case{1, false}, Case{60, true}, Case{250, false}, Case{500, true}}) {
    qt::ScratchDir dir;
    const std::string path = ring_path(dir, "killed");
    auto ring = made(path, geometry(256, 2));
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    const std::uint64_t a = *ring->register_producer();
    const std::uint64_t c = *ring->register_consumer();
    // Carrying order: a 0-99 (Spsc), a 100-299 (a's Mpsc ring), b 0-199 (b's).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(ring->send(a, item(0, n)));
    const std::uint64_t b = *ring->register_producer();
    for (std::uint32_t n = 100; n < 300; ++n) ASSERT_TRUE(ring->send(a, item(0, n)));
    for (std::uint32_t n = 0; n < 200; ++n) ASSERT_TRUE(ring->send(b, item(1, n)));
    for (std::uint32_t n = 0; n < 300; ++n) order.emplace_back(0, n);
    for (std::uint32_t n = 0; n < 200; ++n) order.emplace_back(1, n);

    static std::uint32_t s_kill_at, s_carrying;
    s_kill_at = k.kill_at;
    s_carrying = 0;
    pid_t mover = qt::fork_child([&] {
      LocaleAdaptiveRing::carrying_hook_for_tests.store([] {
        if (++s_carrying == s_kill_at) ::raise(SIGKILL);
      });
      (void)ring->migrate_to(Locale::Shmfs);
      return 3;  // the move ended without the kill
    });
    ASSERT_EQ(qt::wait_child(mover), -1) << k.kill_at;
    EXPECT_EQ(ring->locale(), Locale::File);  // the dead mover never switched

    Slot s{};
    if (k.finish_by_receiving) {
      EXPECT_FALSE(ring->recv(c, s));  // meets the dead move and finishes it
      EXPECT_EQ(ring->locale(), Locale::Shmfs);
    } else {
      ASSERT_TRUE(ring->migrate_to(Locale::File));  // finishes it, then moves back
      EXPECT_EQ(ring->locale(), Locale::File);
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    while (ring->recv(c, s)) {
      std::uint32_t who, n;
      std::memcpy(&who, s.data(), 4);
      std::memcpy(&n, s.data() + 4, 4);
      got.emplace_back(who, n);
    }
    auto expected = order;
    expected.erase(expected.begin() + (k.kill_at - 1));
    // Each producer's items in order; the two producers' rings are read in turn.
    for (std::uint32_t who : {0u, 1u}) {
      std::vector<std::uint32_t> mine, wanted;
      for (auto [w, n] : got) if (w == who) mine.push_back(n);
      for (auto [w, n] : expected) if (w == who) wanted.push_back(n);
      EXPECT_EQ(mine, wanted) << "kill at " << k.kill_at << ", producer " << who;
    }
    EXPECT_EQ(got.size(), expected.size()) << k.kill_at;
    // Nothing was stranded in the place the dead mover carried to.
    ASSERT_TRUE(ring->migrate_to(Locale::Shmfs));
    ASSERT_TRUE(ring->migrate_to(Locale::File));
    EXPECT_FALSE(ring->recv(c, s)) << k.kill_at;
  }
}

// A mover killed half-way through its carriage, and a finisher that gives up
// (here stopped while a live call's line is busy): the ring stays shut until a
// finish succeeds. Let in, a receive would take the source's newer items while
// the older ones wait in the target, and a send would spin on the move it
// cannot end instead of answering Interrupted.
TEST(LocaleRing, AHalfDoneMoveStaysShutUntilItIsFinished) {
  if (qt::kSanitized) GTEST_SKIP() << "forks";
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "half");
  auto ring = made(path, geometry(256));
  ASSERT_TRUE(ring->migrate_to(Locale::File));
  const std::uint64_t p = *ring->register_producer();
  const std::uint64_t c = *ring->register_consumer();
  for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(ring->send(p, item(0, n)));
  pid_t mover = qt::fork_child([&] {
    LocaleAdaptiveRing::carrying_hook_for_tests.store([] {
      static int carried = 0;
      if (++carried == 10) ::raise(SIGKILL);
    });
    (void)ring->migrate_to(Locale::Shmfs);
    return 3;
  });
  ASSERT_EQ(qt::wait_child(mover), -1);

  auto gates = LocaleGates::open(path + ".locale.gates.bin");
  ASSERT_TRUE(gates);
  LocaleGates::Line* busy = gates->line();
  ASSERT_NE(busy, nullptr);
  LocaleGates::announce(*busy);  // a live caller inside a call: the finish waits for it
  auto always = [] { return true; };
  const Interrupt stop(always);
  Slot s{};
  EXPECT_FALSE(ring->recv(c, s, stop));
  auto sent = ring->send(p, item(0, 100), stop);
  EXPECT_EQ(sent, std::unexpected(RingError::io(IoErrorKind::Interrupted)));
  EXPECT_FALSE(ring->recv(c, s, stop));  // still shut: the source's newer items stay put
  LocaleGates::withdraw(*busy);

  EXPECT_FALSE(ring->recv(c, s));  // finishes the move
  EXPECT_EQ(ring->locale(), Locale::Shmfs);
  std::vector<std::uint32_t> got;
  while (ring->recv(c, s)) {
    std::uint32_t n;
    std::memcpy(&n, s.data() + 4, 4);
    got.push_back(n);
  }
  std::vector<std::uint32_t> wanted;
  for (std::uint32_t n = 0; n < 100; ++n) {
    if (n != 9) wanted.push_back(n);  // the item in the dead mover's hand
  }
  EXPECT_EQ(got, wanted);
}

TEST(LocaleRing, RegistrationSpansTheBackingsAndIsUndone) {
  qt::ScratchDir dir;
  auto ring = made(ring_path(dir, "reg"), geometry(8, 4));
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
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "second");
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
  qt::ScratchDir dir;
  const std::string path = ring_path(dir, "names");
  const std::string name = locale_shm_name(path);
  auto first = made(path, geometry(8, 2));
  auto second = made(path, geometry(8, 2));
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
