#include "vrel/versioned/versioned_btree.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "versioned/btree_invariants.hpp"
#include "versioned/writer_deaths.hpp"
#include "vrel/files/file_kinds.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::file_size;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;
using Code = VersionedMapError::Code;
using quenlor::testing::check_invariants;
using quenlor::testing::PoolView;
using quenlor::testing::view;

namespace {

const Interrupt kNoStop{};
constexpr SeqlockWait kWait{&kNoStop};

SharedVersionedMap make(const ScratchDir& dir, std::uint64_t capacity, std::uint64_t pins = 16) {
  auto m = SharedVersionedMap::create_or_attach(dir.file("map"), capacity, dir.file("epochs"), pins);
  EXPECT_TRUE(m) << (m ? "" : m.error().debug());
  return std::move(*m);
}

std::vector<ScanRecord> scan_all(const VersionedBTree& t) {
  std::vector<ScanRecord> out;
  EXPECT_TRUE(t.scan(ScanBound::unbounded(), ScanBound::unbounded(), ~0ull, out, kWait));
  return out;
}

VersionedEntry current(std::uint64_t born, std::uint64_t value) { return {born, kEpochCurrent, value}; }

}  // namespace

TEST(VersionedBTree, CapacityOneHoldsFifteenKeysAndTheSixteenthIsFull) {
  ScratchDir dir;
  auto m = make(dir, 1);
  for (std::uint64_t k = 0; k < 15; ++k) ASSERT_EQ(*m.ops().insert(k * 10, k, 1, kWait), std::nullopt);
  const auto before = scan_all(m.tree());
  auto full = m.ops().insert(5, 5, 1, kWait);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, Code::Full);
  EXPECT_EQ(full.error().text(), "node arena full, nothing reclaimable");
  EXPECT_EQ(view(m.tree()).taken(), 1u);
  const auto after = scan_all(m.tree());
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].key, before[i].key);
  // Replacing a key already held takes no node, so it goes through even now.
  EXPECT_EQ(*m.ops().insert(70, 77, 2, kWait), std::optional<std::uint64_t>(7));
  check_invariants(m.tree());
}

TEST(VersionedBTree, TheSixteenthKeySplitsALeafIntoSevenAndEight) {
  ScratchDir dir;
  auto m = make(dir, 8);
  for (std::uint64_t k = 1; k <= 16; ++k) ASSERT_TRUE(m.ops().insert(k, k, 1, kWait));
  const PoolView p = view(m.tree());
  const std::uint32_t root = p.root();
  ASSERT_FALSE(p.leaf(root));
  ASSERT_EQ(p.count(root), 1u);
  EXPECT_EQ(p.key(root, 0), 8u);
  EXPECT_EQ(p.count(p.child(root, 0)), 7u);
  EXPECT_EQ(p.count(p.child(root, 1)), 8u);
  check_invariants(m.tree());
}

TEST(VersionedBTree, KeysCompareUnsignedAndScansKeepTheirBounds) {
  ScratchDir dir;
  auto m = make(dir, 16);
  const std::uint64_t big = std::uint64_t{1} << 63;
  for (std::uint64_t k : {big, big - 1, ~std::uint64_t{0}, std::uint64_t{0}}) ASSERT_TRUE(m.ops().insert(k, k ^ 1, 1, kWait));
  auto all = scan_all(m.tree());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].key, 0u);
  EXPECT_EQ(all[1].key, big - 1);
  EXPECT_EQ(all[2].key, big);
  EXPECT_EQ(all[3].key, ~0ull);

  ScratchDir dir2;
  auto ten = make(dir2, 16);
  for (std::uint64_t k = 10; k < 20; ++k) ASSERT_TRUE(ten.ops().insert(k, k, 1, kWait));
  struct Case {
    ScanBound low, high;
    std::uint64_t limit;
    std::vector<std::uint64_t> keys;
  };
  using B = ScanBound;
  for (const Case& c : {
           Case{B::included(12), B::unbounded(), 2, {12, 13}},
           Case{B::excluded(12), B::included(14), 9, {13, 14}},
           Case{B::unbounded(), B::excluded(12), 9, {10, 11}},
           Case{B::included(15), B::included(13), 9, {}},
           Case{B::unbounded(), B::unbounded(), 3, {10, 11, 12}},
           Case{B::unbounded(), B::unbounded(), 0, {}},
           Case{B::included(14), B::included(14), 9, {14}},
       }) {
    std::vector<ScanRecord> out;
    ASSERT_TRUE(ten.tree().scan(c.low, c.high, c.limit, out, kWait));
    std::vector<std::uint64_t> keys;
    for (auto& r : out) keys.push_back(r.key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(VersionedBTree, RebornUnderPinSweepAndVoid) {
  ScratchDir dir;
  auto m = make(dir, 16);
  auto& ep = m.epochs();
  EXPECT_EQ(*m.ops().sweep(kWait), 0u);  // empty pool
  EXPECT_EQ(*m.ops().void_epoch(1, kWait), 0u);
  ASSERT_TRUE(m.ops().insert(5, 50, ep.advance(), kWait));
  auto pin = ep.holders_pin(kWait);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*m.ops().remove(5, std::nullopt, kWait), std::optional<std::uint64_t>(50));
  EXPECT_EQ(*m.ops().remove(5, std::nullopt, kWait), std::nullopt);
  const std::uint64_t before = ep.now(kWait).value();
  EXPECT_EQ(*m.ops().remove(7, std::nullopt, kWait), std::nullopt);
  EXPECT_EQ(ep.now(kWait).value(), before) << "a removal of nothing took an epoch";
  auto reborn = m.ops().insert(5, 52, ep.advance(), kWait);
  ASSERT_FALSE(reborn);
  EXPECT_EQ(reborn.error().code, Code::RebornUnderPin);
  EXPECT_EQ(*m.ops().sweep(kWait), 0u);
  ASSERT_TRUE(ep.holders_unpin(pin->first));
  EXPECT_EQ(*m.ops().sweep(kWait), 1u);
  EXPECT_EQ(m.tree().entries(), 0u);
  EXPECT_EQ(*m.ops().insert(5, 52, ep.advance(), kWait), std::nullopt);

  // void_epoch: a new key written at E goes; a key removed at E is current again.
  const std::uint64_t e = ep.advance();
  ASSERT_TRUE(m.ops().insert(9, 90, e, kWait));
  ASSERT_TRUE(m.ops().remove(5, e, kWait));
  ASSERT_TRUE(m.ops().insert(11, 110, e + 7, kWait));
  ASSERT_TRUE(m.ops().remove(11, e + 7, kWait));  // born and died at e + 7
  EXPECT_EQ(*m.ops().void_epoch(e, kWait), 2u);
  EXPECT_EQ(*m.tree().lookup(9, kWait), std::nullopt);
  EXPECT_EQ((*m.tree().lookup(5, kWait))->value, 52u);
  EXPECT_TRUE((*m.tree().lookup(5, kWait))->current());
  EXPECT_EQ(*m.ops().void_epoch(e + 7, kWait), 1u);  // born and died there: removed
  EXPECT_EQ(*m.tree().lookup(11, kWait), std::nullopt);
  check_invariants(m.tree());
}

// A reader pinned before a key's removal reads the pool once more before it lets its
// pin go, while a writer keeps putting the key back, refused (RebornUnderPin) until the
// pin is gone. On one CPU, refused attempts that held the pool while they looked for
// dead readers' pins (a read of each holder's process entry) kept the reader out: a
// few rounds, each bounded in tries, since a lucky reader gets in now and then.
TEST(VersionedMap, AWriterRefusedUnderALiveReadersPinLetsTheReaderIn) {
  ScratchDir dir;
  auto m = make(dir, 4);
  quenlor::testing::OnOneCpu one_cpu;
  for (std::uint64_t round = 0; round < 3; ++round) {
    ASSERT_TRUE(m.ops().insert(5, round, std::nullopt, kWait));
    auto pin = m.epochs().holders_pin(kWait);
    ASSERT_TRUE(pin);
    ASSERT_TRUE(m.ops().remove(5, std::nullopt, kWait));
    std::atomic<std::uint64_t> refused{0};
    std::optional<VersionedEntry> seen;
    std::thread reader([&] {
      quenlor::testing::wait_for_progress(refused, 0, 1);
      if (auto entry = m.tree().lookup(5, kWait); entry) seen = *entry;
      (void)m.epochs().holders_unpin(pin->first);
    });
    // A writer that gives up leaves the pool to the reader, so the round ends either way.
    // A refused attempt that finds the pins' holders alive without asking the kernel (a
    // pin of this very process) takes a fraction of a microsecond: the bound must outlast
    // the scheduler's slice of the one CPU, or the reader is never run at all.
    constexpr std::uint64_t kTries = 2'000'000;
    std::optional<VersionedMapError> failed;
    std::uint64_t tries = 0;
    for (; tries < kTries; ++tries) {
      auto put = m.ops().insert(5, round + 1, std::nullopt, kWait);
      if (put) break;
      if (!put.error().is(Code::RebornUnderPin)) {
        failed = put.error();
        break;
      }
      refused.fetch_add(1);
    }
    reader.join();
    ASSERT_FALSE(failed) << failed->debug();
    ASSERT_LT(tries, kTries) << "round " << round << ": the reader never read the pool to let its pin go";
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->visible_at(pin->second)) << "the pinned reader saw the key as it stood";
    EXPECT_GT(refused.load(), 0u);
    ASSERT_TRUE(m.ops().remove(5, std::nullopt, kWait));
    ASSERT_TRUE(m.ops().sweep(kWait));
  }
}

// A tombstone only a dead reader's pin still sees is no reason to refuse: the insert
// frees that pin and goes through, while a live reader's pin refuses it.
TEST(VersionedMap, ATombstoneOnlyADeadReadersPinSeesIsRebornAtOnce) {
  ScratchDir dir;
  auto m = make(dir, 4);
  ASSERT_TRUE(m.ops().insert(5, 50, std::nullopt, kWait));
  const pid_t child = fork_child([&] {
    auto mine = SharedVersionedMap::open(dir.file("map"), 4, dir.file("epochs"), 16);
    return mine && mine->epochs().holders_pin(kWait) ? 0 : 1;  // ends still pinned
  });
  ASSERT_EQ(wait_child(child), 0);
  ASSERT_TRUE(m.ops().remove(5, std::nullopt, kWait));
  auto reborn = m.ops().insert(5, 51, std::nullopt, kWait);
  ASSERT_TRUE(reborn) << reborn.error().debug();
  EXPECT_EQ((*m.tree().lookup(5, kWait))->value, 51u);
  auto pin = m.epochs().holders_pin(kWait);
  ASSERT_TRUE(pin);
  ASSERT_TRUE(m.ops().remove(5, std::nullopt, kWait));
  auto refused = m.ops().insert(5, 52, std::nullopt, kWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::RebornUnderPin);
  EXPECT_TRUE(m.epochs().holders_unpin(pin->first));
}

namespace {
// Takes a pin inside the n-th write from now (the test hook runs once the version word
// is odd), and checks that the pin cannot read the pool while that write is under way.
struct PinInsideWrite {
  static inline SharedVersionedMap* map = nullptr;
  static inline int countdown = 0;
  static inline std::optional<std::pair<std::size_t, std::uint64_t>> pinned;
  static inline bool read_refused = false;
  static void hook() {
    if (--countdown != 0) return;
    pinned = map->epochs().holders_pin(kWait).value();
    auto quick = map->tree().lookup(0, SeqlockWait{});
    read_refused = !quick && quick.error().code == Code::Busy;
  }
};
}  // namespace

// An insert's epoch is taken inside its write, by each attempt. Stamped before the write
// (as a caller of insert_at may), a pin taken in between reads at the entry's own epoch:
// its first read misses the key, and once the write lands its view holds it. Here a pin
// taken inside the write (before the epoch), or inside the sweep between a Full attempt
// and the next, never sees the entry; a pin taken afterwards does.
TEST(VersionedBTree, APinTakenBeforeAnInsertLandsNeverSeesIt) {
  struct Case {
    const char* what;
    std::uint64_t full_of;  // keys filling a one-node pool first, the first one removed
    int write;              // the write, counted from the insert's, that takes the pin
  };
  for (const Case& c : {Case{"inside the insert's write", 0, 1},
                        Case{"inside the sweep after a Full attempt", 15, 2}}) {
    ScratchDir dir;
    auto m = make(dir, 1);
    for (std::uint64_t k = 0; k < c.full_of; ++k) ASSERT_TRUE(m.ops().insert(k, k, std::nullopt, kWait));
    if (c.full_of != 0) {
      ASSERT_TRUE(m.ops().remove(0, std::nullopt, kWait));
    }
    PinInsideWrite::map = &m;
    PinInsideWrite::countdown = c.write;
    PinInsideWrite::pinned.reset();
    VersionedBTree::write_pause_for_tests = &PinInsideWrite::hook;
    auto inserted = m.ops().insert(100, 7, std::nullopt, kWait);
    VersionedBTree::write_pause_for_tests = nullptr;
    ASSERT_TRUE(inserted) << c.what << ": " << inserted.error().debug();
    ASSERT_TRUE(PinInsideWrite::pinned) << c.what;
    EXPECT_TRUE(PinInsideWrite::read_refused) << c.what;
    const std::uint64_t pinned_at = PinInsideWrite::pinned->second;
    auto entry = *m.tree().lookup(100, kWait);
    ASSERT_TRUE(entry) << c.what;
    EXPECT_GT(entry->born, pinned_at) << c.what;
    EXPECT_FALSE(entry->visible_at(pinned_at)) << c.what;
    const auto later = m.epochs().holders_pin(kWait).value();
    EXPECT_TRUE(entry->visible_at(later.second)) << c.what << ": a later pin sees it";
    EXPECT_EQ(m.tree().entries(), c.full_of == 0 ? 1u : c.full_of) << c.what;
    EXPECT_TRUE(m.epochs().holders_unpin(later.first));
    EXPECT_TRUE(m.epochs().holders_unpin(PinInsideWrite::pinned->first));
  }
}

// A removal's epoch is taken inside its write too: a pin taken inside that write, before
// the epoch, keeps seeing the key for as long as it is held (a sweep meanwhile leaves
// the tombstone alone), and a pin taken afterwards does not see it.
TEST(VersionedBTree, APinTakenBeforeARemovalLandsKeepsSeeingTheKey) {
  ScratchDir dir;
  auto m = make(dir, 4);
  ASSERT_TRUE(m.ops().insert(100, 7, std::nullopt, kWait));
  PinInsideWrite::map = &m;
  PinInsideWrite::countdown = 1;
  PinInsideWrite::pinned.reset();
  VersionedBTree::write_pause_for_tests = &PinInsideWrite::hook;
  auto removed = m.ops().remove(100, std::nullopt, kWait);
  VersionedBTree::write_pause_for_tests = nullptr;
  ASSERT_TRUE(removed);
  ASSERT_EQ(*removed, std::optional<std::uint64_t>(7));
  ASSERT_TRUE(PinInsideWrite::pinned);
  EXPECT_TRUE(PinInsideWrite::read_refused);
  const std::uint64_t pinned_at = PinInsideWrite::pinned->second;
  ASSERT_EQ(*m.ops().sweep(kWait), 0u) << "the tombstone is still seen by the pin";
  auto entry = *m.tree().lookup(100, kWait);
  ASSERT_TRUE(entry);
  EXPECT_GT(entry->died, pinned_at);
  EXPECT_TRUE(entry->visible_at(pinned_at));
  const auto later = m.epochs().holders_pin(kWait).value();
  EXPECT_FALSE(entry->visible_at(later.second)) << "a later pin no longer sees it";
  EXPECT_TRUE(m.epochs().holders_unpin(later.first));
  EXPECT_TRUE(m.epochs().holders_unpin(PinInsideWrite::pinned->first));
}

TEST(VersionedBTree, TenThousandTombstonesGoInThreeBatches) {
  ScratchDir dir;
  auto m = make(dir, 2000);
  for (std::uint64_t k = 0; k < 10000; ++k) ASSERT_TRUE(m.ops().insert(k, k, 1, kWait));
  for (std::uint64_t k = 0; k < 10000; ++k) ASSERT_TRUE(m.ops().remove(k, 2, kWait));
  m.epochs().advance();
  m.epochs().advance();
  const std::uint32_t taken = view(m.tree()).taken();
  std::vector<std::size_t> batches;
  auto swept = m.ops().sweep(kWait, [&](std::size_t n) { batches.push_back(n); });
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 10000u);
  EXPECT_EQ(batches, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(view(m.tree()).root(), VersionedBTree::kNone);
  EXPECT_EQ(m.tree().entries(), 0u);
  EXPECT_EQ(view(m.tree()).taken(), taken);
  check_invariants(m.tree());  // every taken node is on the free list
}

// A million random inserts, removes, sweeps and voids under capacity pressure, against a
// model; every invariant after every write, every answer checked.
TEST(VersionedBTree, RandomOperationsAgreeWithAModel) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kOps = 60'000;
#else
  constexpr int kOps = 1'000'000;
#endif
  ScratchDir dir;
  auto m = make(dir, 12, 4);
  auto& ep = m.epochs();
  std::map<std::uint64_t, VersionedEntry> model;
  std::vector<std::size_t> pins;
  std::mt19937_64 rng(41);
  int fulls = 0, reborns = 0, swept = 0;
  auto reclaimable = [&](const VersionedEntry& e, std::uint64_t h) { return !e.current() && e.died <= h; };
  // After a write: the tree holds the model, except that tombstones nobody can see
  // may already be gone (an insert that met Full swept them).
  auto agree = [&] {
    const auto keys = check_invariants(m.tree());
    if (::testing::Test::HasFailure()) return false;
    const std::uint64_t h = ep.holders_reclaim_horizon(kWait).value();
    std::vector<ScanRecord> tree = scan_all(m.tree());
    EXPECT_EQ(tree.size(), keys.size());
    auto it = model.begin();
    for (const ScanRecord& r : tree) {
      for (; it != model.end() && it->first < r.key; it = model.erase(it)) {
        if (!reclaimable(it->second, h)) {
          ADD_FAILURE() << "key " << it->first << " lost";
          return false;
        }
      }
      if (it == model.end() || it->first != r.key || it->second != r.entry) {
        ADD_FAILURE() << "key " << r.key << " in the tree disagrees with the model";
        return false;
      }
      ++it;
    }
    for (; it != model.end(); it = model.erase(it)) {
      if (!reclaimable(it->second, h)) {
        ADD_FAILURE() << "key " << it->first << " lost";
        return false;
      }
    }
    return true;
  };
  for (int op = 0; op < kOps; ++op) {
    const std::uint64_t key = rng() % 300;
    const int what = static_cast<int>(rng() % 100);
    const std::uint64_t h = ep.holders_reclaim_horizon(kWait).value();
    if (what < 45) {
      const std::uint64_t born = ep.advance();
      auto it = model.find(key);
      auto r = m.ops().insert(key, op, born, kWait);
      if (it != model.end() && !it->second.current() && it->second.died > h) {
        ASSERT_EQ(r.error().code, Code::RebornUnderPin);
        ++reborns;
      } else if (!r) {
        ASSERT_EQ(r.error().code, Code::Full);
        ASSERT_TRUE(it == model.end() || reclaimable(it->second, h)) << "a replacement met Full";
        ++fulls;
      } else {
        const std::optional<std::uint64_t> was =
            it != model.end() && it->second.current() ? std::optional(it->second.value) : std::nullopt;
        ASSERT_EQ(*r, was);
        model[key] = current(born, op);
      }
    } else if (what < 80) {
      auto it = model.find(key);
      const bool live = it != model.end() && it->second.current();
      const std::uint64_t next = ep.now(kWait).value() + 1;
      auto r = m.ops().remove(key, std::nullopt, kWait);
      ASSERT_TRUE(r);
      ASSERT_EQ(*r, live ? std::optional(it->second.value) : std::nullopt);
      if (live) it->second.died = next;
    } else if (what < 84) {
      std::uint64_t expect = 0;
      for (auto& [k, e] : model) expect += reclaimable(e, h) ? 1 : 0;
      auto r = m.ops().sweep(kWait);
      ASSERT_TRUE(r);
      ASSERT_EQ(*r, expect);
      swept += static_cast<int>(*r);
    } else if (what < 86) {
      const std::uint64_t e = ep.now(kWait).value() - rng() % 40;
      std::uint64_t expect = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second.born == e) {
          it = model.erase(it);
          ++expect;
          continue;
        }
        if (it->second.died == e) it->second.died = kEpochCurrent, ++expect;
        ++it;
      }
      auto r = m.ops().void_epoch(e, kWait);
      ASSERT_TRUE(r);
      ASSERT_EQ(*r, expect);
    } else if (what < 90) {
      if (pins.size() < 3) {
        auto p = ep.holders_pin(kWait);
        ASSERT_TRUE(p);
        pins.push_back(p->first);
      } else {
        ASSERT_TRUE(ep.holders_unpin(pins.front()));
        pins.erase(pins.begin());
      }
      continue;
    } else {
      auto found = m.tree().lookup(key, kWait);
      ASSERT_TRUE(found);
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_TRUE(!*found || reclaimable(**found, h));
      } else {
        ASSERT_EQ(*found, std::optional(it->second));
      }
      continue;
    }
    ASSERT_TRUE(agree()) << "after operation " << op;
  }
  EXPECT_GT(fulls, 0);
  EXPECT_GT(reborns, 0);
  EXPECT_GT(swept, 0);
  for (std::size_t pin : pins) EXPECT_TRUE(ep.holders_unpin(pin));
}

// Writers on several threads of one process take turns through the version word;
// readers on other threads never accept a torn tree.
TEST(VersionedBTree, WriterThreadsTakeTurnsAndReadersSeeWholeTrees) {
  ScratchDir dir;
  auto m = make(dir, 400);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  // value = key * 1000 + generation: a read whose value does not belong to its key is torn.
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int i = 0; i < 60000; ++i) {
        const std::uint64_t key = rng() % 500;
        if (rng() % 3 == 0) {
          ASSERT_TRUE(m.ops().remove(key, std::nullopt, kWait));
        } else {
          auto r = m.ops().insert(key, key * 1000 + i % 1000, std::nullopt, kWait);
          ASSERT_TRUE(r || r.error().code == Code::RebornUnderPin || r.error().code == Code::Full);
        }
        if (i % 500 == 0) {
          ASSERT_TRUE(m.ops().sweep(kWait));
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      std::vector<ScanRecord> out;
      while (!stop.load()) {
        auto found = m.tree().lookup(rng() % 500, kWait);
        ASSERT_TRUE(found);
        if (*found && (*found)->value / 1000 >= 500) torn.fetch_add(1);
        ASSERT_TRUE(m.tree().scan(ScanBound::unbounded(), ScanBound::unbounded(), 64, out, kWait));
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i].entry.value / 1000 != out[i].key || (i > 0 && out[i - 1].key >= out[i].key)) torn.fetch_add(1);
        }
      }
    });
  }
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop.store(true);
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  check_invariants(m.tree());
}

// Two writer processes churn one map while three reader processes check every value
// they read against its key, and a pinned scan of keys only ever added or removed
// (never replaced) stays the same throughout.
TEST(VersionedBTree, ReaderProcessesNeverAcceptATornTreeFromWriterProcesses) {
  ScratchDir dir;
  auto m = make(dir, 600);
  auto& ep = m.epochs();
  // Keys 10000..10199 stay fixed for the pin; the writers work below 10000 and only add
  // and remove above 20000.
  for (std::uint64_t k = 10000; k < 10200; ++k) ASSERT_TRUE(m.ops().insert(k, k * 1000, ep.advance(), kWait));
  SharedWithChildren<std::atomic<bool>> stop;
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(fork_child([&, w] {
      auto mine = SharedVersionedMap::open(dir.file("map"), 600, dir.file("epochs"), 16);
      if (!mine) return 2;
      std::mt19937_64 rng(w);
      for (int i = 0; i < 300000; ++i) {
        // Keys from 20000 are each one writer's own, so its look-then-insert is never
        // raced by another insert.
        const std::uint64_t key = rng() % 1000 + (rng() % 2 ? 20000 + 1000 * w : 0);
        if (rng() % 3 == 0) {
          if (!mine->ops().remove(key, std::nullopt, kWait)) return 3;
        } else if (key < 20000 || !mine->tree().lookup(key, kWait).value()) {
          auto r = mine->ops().insert(key, key * 1000 + i % 1000, std::nullopt, kWait);
          if (!r && r.error().code != Code::RebornUnderPin && r.error().code != Code::Full) return 4;
        }
        if (i % 2000 == 0 && !mine->ops().sweep(kWait)) return 5;
      }
      return 0;
    }));
  }
  for (int r = 0; r < 3; ++r) {
    readers.push_back(fork_child([&, r] {
      auto mine = SharedVersionedMap::open(dir.file("map"), 600, dir.file("epochs"), 16);
      if (!mine) return 2;
      auto pin = mine->epochs().holders_pin(kWait);
      if (!pin) return 3;
      auto visible = [&](const std::vector<ScanRecord>& recs) {
        std::vector<std::uint64_t> keys;
        for (auto& rec : recs) {
          if (rec.entry.value / 1000 != rec.key) return std::vector<std::uint64_t>{~0ull};  // torn
          if (rec.entry.visible_at(pin->second) && rec.key >= 10000) keys.push_back(rec.key);
        }
        return keys;
      };
      std::vector<ScanRecord> out;
      if (!mine->tree().scan(ScanBound::included(10000), ScanBound::unbounded(), 5000, out, kWait)) return 4;
      const auto first = visible(out);
      if (first.size() < 200) return 5;
      std::mt19937_64 rng(r);
      while (!stop->load()) {
        const std::uint64_t key = rng() % 1000;
        auto found = mine->tree().lookup(key, kWait);
        if (!found) return 6;
        if (*found && (*found)->value / 1000 != key) return 7;
        if (!mine->tree().scan(ScanBound::unbounded(), ScanBound::unbounded(), 5000, out, kWait)) return 8;
        for (std::size_t i = 1; i < out.size(); ++i) {
          if (out[i - 1].key >= out[i].key) return 9;
        }
        if (!mine->tree().scan(ScanBound::included(10000), ScanBound::unbounded(), 5000, out, kWait)) return 10;
        if (visible(out) != first) return 11;
      }
      return mine->epochs().holders_unpin(pin->first) ? 0 : 12;
    }));
  }
  for (pid_t w : writers) EXPECT_EQ(wait_child(w, 120s), 0);
  stop->store(true);
  for (pid_t r : readers) EXPECT_EQ(wait_child(r, 60s), 0);
  check_invariants(m.tree());
}

namespace {
std::atomic<int>* g_inside = nullptr;
void stop_inside_write() {
  g_inside->fetch_add(1);
  for (;;) ::pause();  // killed here
}
}  // namespace

// A writer killed inside its write, before and after it changed the tree (a root
// split: three nodes and the header): the first reader or writer to wait puts the tree
// back as the last whole write left it, and everyone goes on. Quick attempts
// meanwhile answer Busy.
TEST(VersionedBTree, AWriterKilledInsideItsWriteIsRolledBack) {
  for (void (**hook)() : {&VersionedBTree::write_pause_for_tests, &VersionedBTree::changed_pause_for_tests}) {
    ScratchDir dir;
    auto m = make(dir, 4);
    for (std::uint64_t k = 1; k <= 15; ++k) ASSERT_TRUE(m.ops().insert(k, k, k, kWait));  // one full leaf
    SharedWithChildren<std::atomic<int>> inside;
    g_inside = &*inside;
    pid_t writer = fork_child([&] {
      *hook = &stop_inside_write;
      auto mine = SharedVersionedMap::open(dir.file("map"), 4, dir.file("epochs"), 16);
      if (mine) (void)mine->ops().insert(16, 16, 16, kWait);  // splits the root
      return 1;
    });
    quenlor::testing::kill_when_inside(writer, *inside);

    EXPECT_EQ(m.tree().lookup(1, SeqlockWait{}).error().code, Code::Busy);
    auto found = m.tree().lookup(16, kWait);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_EQ(scan_all(m.tree()).size(), 15u);
    EXPECT_EQ(m.tree().entries(), 15u);
    check_invariants(m.tree());
    EXPECT_EQ(view(m.tree()).taken(), 1u) << "the split's nodes went back to the tail";
    ASSERT_TRUE(m.ops().insert(16, 16, 16, kWait));
    EXPECT_EQ(scan_all(m.tree()).size(), 16u);
    check_invariants(m.tree());
  }
}

// A writer that kept no journal (it attached where there was none) killed inside its
// write: nothing can say what it changed, so readers and the next writer give up with
// WriterStalled rather than hang or trust a half-made tree.
TEST(VersionedBTree, AWriteKeptInNoJournalStaysRefused) {
  ScratchDir dir;
  auto m = make(dir, 4);
  ASSERT_TRUE(m.ops().insert(1, 1, 1, kWait));
  ASSERT_EQ(::unlink(dir.file("map.undo").c_str()), 0);
  SharedWithChildren<std::atomic<int>> inside;
  g_inside = &*inside;
  pid_t writer = fork_child([&] {
    VersionedBTree::write_pause_for_tests = &stop_inside_write;
    auto mine = SharedVersionedMap::open(dir.file("map"), 4, dir.file("epochs"), 16);
    if (mine && !mine->tree().journaled()) (void)mine->ops().insert(2, 2, 2, kWait);
    return 1;
  });
  quenlor::testing::kill_when_inside(writer, *inside);

  EXPECT_EQ(m.tree().lookup(1, kWait).error().code, Code::WriterStalled);
  std::vector<ScanRecord> out;
  EXPECT_EQ(m.tree().scan(ScanBound::unbounded(), ScanBound::unbounded(), 9, out, kWait).error().code,
            Code::WriterStalled);
  auto write = m.ops().insert(3, 3, 3, kWait);
  EXPECT_EQ(write.error().code, Code::WriterStalled);
  EXPECT_TRUE(write.error().debug().starts_with("WriterStalled: a writer stopped inside")) << write.error().debug();
}

// A writer process stopped (alive) inside its write for longer than the stall limit:
// lookups, scans and other writers wait for it rather than answer WriterStalled, and
// once it resumes its insert is in the tree.
TEST(VersionedBTree, ALiveWriterStoppedInsideIsWaitedFor) {
  ScratchDir dir;
  auto m = make(dir, 4);
  ASSERT_TRUE(m.ops().insert(1, 1, 1, kWait));
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    VersionedBTree::write_pause_for_tests = &quenlor::testing::pause_inside_write;
    auto mine = SharedVersionedMap::open(dir.file("map"), 4, dir.file("epochs"), 16);
    return mine && mine->ops().insert(2, 2, 2, kWait) ? 0 : 2;
  });
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));

  quenlor::testing::StopAfter later(kSeqlockStallLimit + 300ms);
  const Interrupt stop(later);
  std::thread other_writer([&] { EXPECT_EQ(m.ops().insert(3, 3, 3, SeqlockWait{&stop}).error().code, Code::Interrupted); });
  EXPECT_EQ(m.tree().lookup(1, SeqlockWait{&stop}).error().code, Code::Interrupted);
  other_writer.join();

  std::thread reader([&] {
    auto found = m.tree().lookup(2, kWait);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->value, 2u);
  });
  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  reader.join();
  check_invariants(m.tree());
}

// A damaged file is answered as Damaged, never followed outside the mapping.
TEST(VersionedBTree, ADamagedFileIsRefusedNotFollowed) {
  struct Case {
    const char* what;
    bool in_root;        // the offset is within the root node, else within the header
    std::size_t offset;
    std::uint32_t value;
    int width;
  };
  for (const Case& c : {Case{"root past the capacity", false, 8, 1000, 4}, Case{"a count above 15", true, 0, 200, 2},
                        Case{"a child past the capacity", true, 128, 77, 4}, Case{"a bad leaf flag", true, 2, 9, 1}}) {
    ScratchDir dir;
    auto m = make(dir, 8);
    for (std::uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(m.ops().insert(k, k, 1, kWait));
    std::byte* at = m.tree().mapping().base() + c.offset + (c.in_root ? view(m.tree()).node(view(m.tree()).root()) : 0);
    std::memcpy(at, &c.value, static_cast<std::size_t>(c.width));
    std::vector<ScanRecord> out;
    bool refused = false;
    for (std::uint64_t k = 0; k < 40; ++k) {
      auto r = m.tree().lookup(k, kWait);
      if (!r) {
        EXPECT_EQ(r.error().code, Code::Damaged) << c.what;
        refused = true;
      }
    }
    auto s = m.tree().scan(ScanBound::unbounded(), ScanBound::unbounded(), 100, out, kWait);
    refused = refused || !s;
    if (!s) {
      EXPECT_EQ(s.error().code, Code::Damaged) << c.what;
    }
    auto w = m.ops().insert(1000, 1, 2, kWait);
    if (!w) {
      EXPECT_EQ(w.error().code, Code::Damaged) << c.what;
    }
    EXPECT_TRUE(refused) << c.what;
  }
}

// Random bytes of a pool overwritten, over and over: every call answers (a value or
// Damaged) and nothing reads or writes outside the mapping (the address checker's runs
// see to the latter).
TEST(VersionedBTree, RandomDamageIsAnsweredNeverFollowedOutside) {
  std::mt19937_64 rng(43);
  int damaged = 0;
  for (int round = 0; round < 300; ++round) {
    ScratchDir dir;
    auto m = make(dir, 32);
    for (std::uint64_t k = 0; k < 120; ++k) ASSERT_TRUE(m.ops().insert(k * 3, k, 1, kWait));
    for (std::uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(m.ops().remove(k * 6, 2, kWait));
    std::byte* base = m.tree().mapping().base();
    const std::size_t length = 64 + 552 * 32;
    for (int flips = 0; flips < 6 + round % 40; ++flips) {
      std::size_t at = rng() % length;
      if (at >= 40 && at < 48) continue;  // an odd version word is a dead writer, tested apart
      base[at] = static_cast<std::byte>(rng());
    }
    auto note = [&](const VersionedMapError& e) {
      ASSERT_TRUE(e.code == Code::Damaged || e.code == Code::Full || e.code == Code::RebornUnderPin) << e.debug();
      damaged += e.code == Code::Damaged;
    };
    std::vector<ScanRecord> out;
    for (int op = 0; op < 60; ++op) {
      const std::uint64_t key = rng() % 400;
      switch (op % 5) {
        case 0:
          if (auto r = m.tree().lookup(key, kWait); !r) note(r.error());
          break;
        case 1:
          if (auto r = m.tree().scan(ScanBound::included(key), ScanBound::unbounded(), 50, out, kWait); !r) {
            note(r.error());
          }
          break;
        case 2:
          if (auto r = m.ops().insert(key, 1, 3, kWait); !r) note(r.error());
          break;
        case 3:
          if (auto r = m.ops().remove(key, 4, kWait); !r) note(r.error());
          break;
        default:
          if (auto r = m.ops().sweep(kWait); !r) note(r.error());
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(damaged, 0);
}

TEST(VersionedBTree, OpeningChecksTheHeader) {
  ScratchDir dir;
  { auto m = make(dir, 8); }
  EXPECT_EQ(SharedVersionedMap::create_or_attach(dir.file("map"), 4, dir.file("epochs"), 16).error().code,
            Code::LayoutMismatch);
  auto smaller = SharedVersionedMap::create_or_attach(dir.file("map"), 16, dir.file("epochs"), 16);
  EXPECT_EQ(smaller.error(), VersionedMapError::io(IoErrorKind::InvalidData));
  EXPECT_EQ(SharedVersionedMap::open(dir.file("map"), 4, dir.file("epochs"), 16).error().code, Code::LayoutMismatch);
  EXPECT_EQ(SharedVersionedMap::open(dir.file("map"), 16, dir.file("epochs"), 16).error().code, Code::LayoutMismatch);
  EXPECT_EQ(SharedVersionedMap::open(dir.file("none"), 8, dir.file("epochs"), 16).error(),
            VersionedMapError::io(IoErrorKind::NotFound));
  auto pins = SharedVersionedMap::open(dir.file("map"), 8, dir.file("epochs"), 8);
  EXPECT_EQ(pins.error().debug(), "Epochs(LayoutMismatch)");
  EXPECT_EQ(pins.error().text(), "epoch table: epoch table layout mismatch");
  EXPECT_EQ(file_size(dir.file("map")), 64u + 552u * 8u);
}

// Writers killed at random points of a tight loop of inserts and removals (two hundred
// of them, a good share inside a write: inside a split, a merge or a borrow), while
// another process inserts and removes keys of its own, looks keys up and scans through
// pins: after each death the tree is whole and every key holds what the last write a
// writer was told had landed left, or what the write under way left; the other process
// finishes with its keys as it left them, no call of its waiting for good.
TEST(VersionedMap, WritersKilledAtRandomPointsLoseOnlyTheirUnfinishedWrite) {
  using quenlor::testing::MapModel;
  using quenlor::testing::OwnKeys;
  using quenlor::testing::Survivor;
  ScratchDir dir;
  auto m = make(dir, 512);
  auto open = [&] { return SharedVersionedMap::open(dir.file("map"), 512, dir.file("epochs"), 16); };

  SharedWithChildren<Survivor> survivor;
  const pid_t worker = fork_child([&] {
    auto mine = open();
    if (!mine) return 2;
    std::mt19937_64 rnd(5);
    OwnKeys own;
    for (std::uint64_t n = 1; !survivor->stop.load(); ++n) {
      survivor->stand_still_when_held();
      auto w = survivor->timed([&] {
        return own.removes(n) ? mine->ops().remove(OwnKeys::key(n), std::nullopt, kWait)
                              : mine->ops().insert(OwnKeys::key(n), n, std::nullopt, kWait);
      });
      if (w) {
        own.landed(n);
      } else if (!w.error().is(Code::RebornUnderPin)) {
        return 3;
      }
      if (!survivor->timed([&] { return mine->tree().lookup(rnd() % MapModel::kKeys, kWait); })) return 4;
      if (n % 16 != 0) continue;
      auto pin = mine->epochs().holders_pin(kWait);
      if (!pin) return 5;
      std::vector<ScanRecord> out;
      if (!survivor->timed([&] { return mine->tree().scan(ScanBound::included(rnd() % 900), ScanBound::unbounded(), 64, out, kWait); })) return 6;
      (void)mine->epochs().holders_unpin(pin->first);
    }
    return own.all_there([&](std::uint64_t k) -> std::optional<std::uint64_t> {
      auto found = mine->tree().lookup(k, kWait);
      if (!found || !*found || !(*found)->current()) return std::nullopt;
      return (*found)->value;
    }) ? 0 : 7;
  });

  auto step = [&](auto& mine, std::uint64_t i) {
    for (;;) {  // RebornUnderPin: the survivor's pin still sees the key's tombstone
      auto done = MapModel::after(i) ? mine->ops().insert(MapModel::key(i), i, std::nullopt, kWait)
                                     : mine->ops().remove(MapModel::key(i), std::nullopt, kWait);
      if (done || !done.error().is(Code::RebornUnderPin)) return done.has_value();
    }
  };
  MapModel model;
  int rounds = 0;
  auto check = [&](std::uint64_t acked) {
    model.apply_to(acked);
    for (std::uint64_t k = 0; k < MapModel::kKeys; ++k) {
      auto found = m.tree().lookup(k, kWait);
      if (!found) {
        ADD_FAILURE() << found.error().debug();
        break;
      }
      std::optional<std::uint64_t> seen;
      if (*found && (*found)->current()) seen = (*found)->value;
      EXPECT_TRUE(model.agrees(k, seen)) << "key " << k << " after " << acked;
    }
    survivor->at_rest([&] { check_invariants(m.tree()); });
    if (++rounds % 8 == 0) {
      EXPECT_TRUE(m.ops().sweep(kWait));
    }
    return acked + 1;  // an operation done twice leaves what it left once
  };
  auto inside = [&] { return m.tree().version() % 2 == 1; };
  const auto deaths = quenlor::testing::kill_writers(quenlor::testing::kWriterDeaths, open, step, inside, check);
  quenlor::testing::finish(*survivor, worker);
  quenlor::testing::expect_deaths(deaths);
}
