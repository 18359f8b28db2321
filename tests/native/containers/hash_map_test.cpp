#include "vrel/containers/shared_hash_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/files/seqlock.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::wait_child;
using namespace std::chrono_literals;

namespace {

using Code = HashMapError::Code;

std::span<const std::byte> b(const std::uint64_t& v) { return std::as_bytes(std::span(&v, 1)); }

// A 16-byte value that names its key, so an answer carrying another key's value shows.
struct Tagged {
  std::uint64_t key = 0;
  std::uint64_t seq = 0;
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(this, 1)); }
  std::span<std::byte> out() { return std::as_writable_bytes(std::span(this, 1)); }
};

RawHashMap make(const ScratchDir& dir, std::uint64_t capacity, std::uint64_t ks = 8, std::uint64_t vs = 16,
                const char* name = "m") {
  auto m = RawHashMap::create_or_attach(dir.file(name), capacity, ks, vs);
  EXPECT_TRUE(m) << (m ? "" : m.error().debug());
  return std::move(*m);
}

// What a scan of the file finds: published entries (and whether a key repeats) and tombstones.
struct Scan {
  std::uint64_t full = 0, tombstones = 0;
  bool duplicate = false;
};
Scan scan(const RawHashMap& m) {
  Scan s;
  std::set<std::uint64_t> keys;
  const std::byte* base = m.mapping().base();
  for (std::uint64_t i = 0; i < m.capacity(); ++i) {
    const std::byte* e = base + 64 + 64 * i;
    std::uint64_t hash, key;
    std::memcpy(&hash, e + 8, 8);
    std::memcpy(&key, e + 16, 8);
    if (e[0] == std::byte{1} && hash != 0) {
      ++s.full;
      if (!keys.insert(key).second) s.duplicate = true;
    }
    if (e[0] == std::byte{2}) ++s.tombstones;
  }
  return s;
}

std::uint64_t constant_hash(std::span<const std::byte>) noexcept { return 5; }
std::uint64_t zero_hash(std::span<const std::byte>) noexcept { return 0; }

}  // namespace

TEST(HashMap, GeometryIsCheckedBeforeAnyFile) {
  ScratchDir dir;
  struct Case {
    std::uint64_t capacity, ks, vs;
    Code code;
  };
  for (const Case c : {Case{16, 0, 8, Code::PayloadTooLarge}, Case{16, 40, 9, Code::PayloadTooLarge},
                       Case{16, 8, ~0ull, Code::PayloadTooLarge}, Case{1ull << 32, 8, 8, Code::LayoutMismatch},
                       Case{(1ull << 32) + 16, 8, 8, Code::LayoutMismatch}, Case{1, 8, 8, Code::LayoutMismatch},
                       Case{1ull << 32, 0, 8, Code::PayloadTooLarge}}) {
    auto m = RawHashMap::create_or_attach(dir.file("g"), c.capacity, c.ks, c.vs);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, c.code) << c.capacity << " " << c.ks << " " << c.vs;
    EXPECT_FALSE(std::filesystem::exists(dir.file("g")));
  }
  ASSERT_TRUE(RawHashMap::create_or_attach(dir.file("ok"), 16, 40, 8));
  EXPECT_EQ(RawHashMap::create_or_attach(dir.file("ok"), 32, 40, 8).error().code, Code::LayoutMismatch);
  EXPECT_EQ(RawHashMap::create_or_attach(dir.file("ok"), 16, 40, 0).error().code, Code::LayoutMismatch);
  EXPECT_EQ(RawHashMap::open(dir.file("none"), 16, 8, 8).error(), HashMapError::io(IoErrorKind::NotFound));
}

TEST(HashMap, AHashOfZeroIsStoredAsOne) {
  ScratchDir dir;
  RawHashMap m = make(dir, 16);
  m.set_raw_hash_for_testing(&zero_hash);
  const std::uint64_t key = 42;
  ASSERT_EQ(m.upsert(b(key), Tagged{key, 1}.bytes()), Upserted::Inserted);
  const std::byte* home = m.mapping().base() + 64 + 64 * m.home_of(1);
  std::uint64_t hash, stored;
  std::memcpy(&hash, home + 8, 8);
  std::memcpy(&stored, home + 16, 8);
  EXPECT_EQ(hash, 1u);
  EXPECT_EQ(stored, key);
  Tagged got;
  EXPECT_TRUE(*m.get(b(key), got.out()));
  EXPECT_EQ(got.seq, 1u);
}

TEST(HashMap, ProbingWrapsReusesTombstonesAndFills) {
  ScratchDir dir;
  RawHashMap m = make(dir, 3);
  m.set_raw_hash_for_testing(&constant_hash);  // home 5 % 3 = 2 for every key
  auto key_at = [&](std::uint64_t i) {
    std::uint64_t k;
    std::memcpy(&k, m.mapping().base() + 64 + 64 * i + 16, 8);
    return k;
  };
  for (std::uint64_t k : {10, 11, 12}) ASSERT_EQ(m.upsert(b(k), Tagged{k, 0}.bytes()), Upserted::Inserted);
  EXPECT_EQ(key_at(2), 10u);
  EXPECT_EQ(key_at(0), 11u) << "probing wraps from the last entry to the first";
  EXPECT_EQ(key_at(1), 12u);

  const std::uint64_t fresh = 13, present = 11;
  EXPECT_EQ(m.upsert(b(fresh), Tagged{fresh, 0}.bytes()).error().code, Code::Full);
  EXPECT_EQ(m.upsert(b(present), Tagged{present, 9}.bytes()), Upserted::Updated) << "a full table still updates";
  EXPECT_FALSE(*m.contains(b(fresh))) << "an absent key visits every entry of a full table";

  Tagged out;
  ASSERT_TRUE(*m.remove(b(present), out.out()));
  EXPECT_EQ(out.seq, 9u);
  EXPECT_FALSE(*m.remove(b(present), out.out()));
  EXPECT_EQ(m.len(), 2u);
  EXPECT_EQ(m.tombstones(), 1u);
  EXPECT_EQ(m.upsert(b(fresh), Tagged{fresh, 0}.bytes()), Upserted::Inserted);
  EXPECT_EQ(key_at(0), fresh) << "the tombstone is reused";
  EXPECT_EQ(m.tombstones(), 0u);

  const std::uint64_t removes = m.remove_count();
  m.clear();
  EXPECT_EQ(m.len(), 0u);
  EXPECT_EQ(m.tombstones(), 0u);
  EXPECT_EQ(m.remove_count(), removes);
  for (std::uint64_t k : {20, 21, 22}) EXPECT_EQ(m.upsert(b(k), Tagged{k, 0}.bytes()), Upserted::Inserted);
  EXPECT_FALSE(*m.contains(b(present)));
}

TEST(HashMap, CompareExchangeWidthsAndEmptyValues) {
  ScratchDir dir;
  RawHashMap m = make(dir, 16);
  const std::uint64_t k = 7, absent = 8;
  const Tagged v{k, 1}, w{k, 2};
  Tagged found;
  EXPECT_EQ(m.compare_exchange(b(k), v.bytes(), w.bytes(), found.out()).error().code, Code::KeyAbsent);
  ASSERT_TRUE(m.upsert(b(k), v.bytes()));
  EXPECT_TRUE(*m.compare_exchange(b(k), v.bytes(), w.bytes(), found.out()));
  EXPECT_EQ(found.seq, 1u);
  EXPECT_FALSE(*m.compare_exchange(b(k), v.bytes(), w.bytes(), found.out()));
  EXPECT_EQ(found.seq, 2u);
  EXPECT_EQ(m.compare_exchange(b(absent), v.bytes(), w.bytes(), found.out()).error().code, Code::KeyAbsent);
  EXPECT_EQ(m.len(), 1u);

  const std::byte short_key[7]{};
  EXPECT_EQ(m.get(short_key, found.out()).error().code, Code::PayloadTooLarge);
  EXPECT_EQ(m.contains(short_key).error().code, Code::PayloadTooLarge);
  EXPECT_EQ(m.remove(short_key, found.out()).error().code, Code::PayloadTooLarge);
  EXPECT_EQ(m.upsert(b(k), b(k)).error().code, Code::PayloadTooLarge) << "an 8-byte value in a 16-byte map";
  EXPECT_EQ(m.compare_exchange(b(k), b(k), w.bytes(), found.out()).error().code, Code::PayloadTooLarge);

  RawHashMap set = make(dir, 16, 8, 0, "set");
  EXPECT_EQ(set.upsert(b(k), {}), Upserted::Inserted);
  EXPECT_EQ(set.upsert(b(k), {}), Upserted::Updated);
  EXPECT_TRUE(*set.get(b(k), {}));
  EXPECT_FALSE(*set.get(b(absent), {}));
}

TEST(HashMap, TheU64FormsShareTheLayout) {
  ScratchDir dir;
  auto map = SharedHashMap::create_or_attach(dir.file("kv"), 1024, SharedHashMap::Form::Map);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->insert(5, 7), Upserted::Inserted);
  EXPECT_EQ(map->insert(5, 8), Upserted::Updated);
  EXPECT_EQ(**map->get(5), 8u);
  EXPECT_FALSE(*map->get(6));
  auto bytes = RawHashMap::open(dir.file("kv"), 1024, 8, 8);
  ASSERT_TRUE(bytes);
  std::uint64_t value = 0;
  const std::uint64_t five = 5;
  EXPECT_TRUE(*bytes->get(b(five), std::as_writable_bytes(std::span(&value, 1))));
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(SharedHashMap::create_or_attach(dir.file("kv"), 1024, SharedHashMap::Form::Set).error().code,
            Code::LayoutMismatch) << "a map-form file is not a set";

  auto set = SharedHashMap::create_or_attach(dir.file("set"), 64, SharedHashMap::Form::Set);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->entries()->empty());
  EXPECT_EQ(set->add(3), SharedHashMap::Added::New);
  EXPECT_EQ(set->add(3), SharedHashMap::Added::Present);
  EXPECT_EQ(set->add(1), SharedHashMap::Added::New);
  EXPECT_EQ(set->len(), 2u);
  auto keys = *set->entries();
  EXPECT_EQ(std::set<std::uint64_t>(keys.begin(), keys.end()), (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(SharedHashMap::create_or_attach(dir.file("set"), 64, SharedHashMap::Form::Map).error().code,
            Code::LayoutMismatch);
}

// Eight processes, 125,000 distinct keys each, into 2^21 entries.
TEST(HashMap, EightProcessesInsertAMillionDistinctKeys) {
  ScratchDir dir;
  constexpr std::uint64_t kPer = 125'000, kProcs = 8;
  const std::string path = dir.file("big");
  ASSERT_TRUE(RawHashMap::create_or_attach(path, 1u << 21, 8, 16));
  std::vector<pid_t> kids;
  for (std::uint64_t p = 0; p < kProcs; ++p) {
    kids.push_back(fork_child([&, p] {
      auto m = RawHashMap::create_or_attach(path, 1u << 21, 8, 16);
      if (!m) return 1;
      for (std::uint64_t i = 0; i < kPer; ++i) {
        const std::uint64_t k = p * kPer + i;
        if (m->upsert(b(k), Tagged{k, p}.bytes()) != Upserted::Inserted) return 2;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) ASSERT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
  kids.clear();
  for (std::uint64_t p = 0; p < kProcs; ++p) {  // every process finds every key
    kids.push_back(fork_child([&, p] {
      auto m = RawHashMap::open(path, 1u << 21, 8, 16);
      if (!m || m->len() != kProcs * kPer) return 1;
      for (std::uint64_t i = 0; i < kProcs * kPer; i += 1 + p) {
        Tagged got;
        if (!*m->get(b(i), got.out()) || got.key != i || got.seq != i / kPer) return 2;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) ASSERT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
}

// Eight processes insert the same 10,000 new keys: each key is inserted exactly once.
TEST(HashMap, RacingInsertsOfOneKeyInsertItOnce) {
  ScratchDir dir;
  constexpr std::uint64_t kKeys = 10'000, kProcs = 8;
  const std::string path = dir.file("race");
  struct Counts {
    std::atomic<std::uint32_t> n[kKeys];
  };
  quenlor::testing::SharedWithChildren<Counts> inserted;
  std::vector<pid_t> kids;
  for (std::uint64_t p = 0; p < kProcs; ++p) {
    kids.push_back(fork_child([&, p] {
      auto m = RawHashMap::create_or_attach(path, 16'384, 8, 16);
      if (!m) return 1;
      for (std::uint64_t i = 0; i < kKeys; ++i) {
        const std::uint64_t k = (i * 7919 + p * 13) % kKeys;  // every process its own order
        auto done = m->upsert(b(k), Tagged{k, p}.bytes());
        if (!done) return 2;
        if (*done == Upserted::Inserted) inserted->n[k].fetch_add(1);
      }
      return 0;
    }));
  }
  for (pid_t k : kids) ASSERT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
  for (std::uint64_t k = 0; k < kKeys; ++k) ASSERT_EQ(inserted->n[k].load(), 1u) << k;
  auto m = RawHashMap::open(path, 16'384, 8, 16);
  EXPECT_EQ(m->len(), kKeys);
  EXPECT_FALSE(scan(*m).duplicate);
}

// Eight processes mix every operation over 57 keys in 64 entries: no answer carries
// another key's value, no new key is ever refused as full (which a duplicate entry
// would cause), and at rest the counters agree with the file.
TEST(HashMap, MixedOperationsAtNinetyPercentLoad) {
  ScratchDir dir;
  constexpr std::uint64_t kKeys = 57, kProcs = 8, kOps = 60'000;
  const std::string path = dir.file("mix");
  std::vector<pid_t> kids;
  for (std::uint64_t p = 0; p < kProcs; ++p) {
    kids.push_back(fork_child([&, p] {
      auto m = RawHashMap::create_or_attach(path, 64, 8, 16);
      if (!m) return 1;
      std::mt19937_64 rng(p);
      for (std::uint64_t n = 0; n < kOps; ++n) {
        const std::uint64_t k = rng() % kKeys;
        Tagged got;
        switch (rng() % 4) {
          case 0:
            if (!m->upsert(b(k), Tagged{k, n}.bytes())) return 2;  // Full would mean a duplicate
            break;
          case 1:
            if (*m->remove(b(k), got.out()) && got.key != k) return 3;
            break;
          case 2: {
            auto swapped = m->compare_exchange(b(k), Tagged{k, n - 1}.bytes(), Tagged{k, n}.bytes(), got.out());
            if (swapped && got.key != k) return 4;
            if (!swapped && swapped.error().code != Code::KeyAbsent) return 5;
            break;
          }
          default:
            if (*m->get(b(k), got.out()) && got.key != k) return 6;
        }
      }
      return 0;
    }));
  }
  for (pid_t k : kids) ASSERT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
  auto m = RawHashMap::open(path, 64, 8, 16);
  const Scan s = scan(*m);
  EXPECT_FALSE(s.duplicate);
  EXPECT_EQ(m->len(), s.full);
  EXPECT_EQ(m->tombstones(), s.tombstones);
}

// Clears race inserts and gets. Each key has one writer, whose values carry a rising
// sequence number. A get that starts after a clear has finished never answers a value
// whose write had finished before that clear began (no stale value), and a write that
// answered with no clear begun since is found by the writer's next get (no lost update).
TEST(HashMap, ClearsNeverExposeStaleValuesOrLoseUpdates) {
  ScratchDir dir;
  constexpr std::uint64_t kWriters = 4, kKeysEach = 12, kKeys = kWriters * kKeysEach;
  RawHashMap m = make(dir, 64);
  std::atomic<std::uint64_t> completed[kKeys]{};  // the last seq whose upsert answered
  std::atomic<std::uint64_t> floor[kKeys]{};      // seqs at or below this were cleared away
  std::atomic<std::uint64_t> clears_begun{0}, clears_done{0};
  std::atomic<bool> done{false}, stale{false}, lost{false};
  std::vector<std::thread> threads;
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t seq = 1; seq < 40'000; ++seq) {
        const std::uint64_t k = w * kKeysEach + seq % kKeysEach;
        const std::uint64_t before = clears_begun.load();
        const bool quiet = clears_done.load() == before;  // no clear under way
        if (!m.upsert(b(k), Tagged{k, seq}.bytes())) continue;
        completed[k].store(seq);
        Tagged got;
        const bool found = *m.get(b(k), got.out());
        if (quiet && clears_begun.load() == before && (!found || got.seq != seq)) lost = true;
      }
    });
  }
  threads.emplace_back([&] {  // readers of every key
    while (!done) {
      for (std::uint64_t k = 0; k < kKeys; ++k) {
        const std::uint64_t f = floor[k].load();
        Tagged got;
        if (*m.get(b(k), got.out()) && (got.key != k || got.seq <= f)) stale = true;
      }
    }
  });
  std::thread clearer([&] {
    while (!done) {
      std::uint64_t snapshot[kKeys];
      for (std::uint64_t k = 0; k < kKeys; ++k) snapshot[k] = completed[k].load();
      clears_begun.fetch_add(1);
      m.clear();
      for (std::uint64_t k = 0; k < kKeys; ++k) floor[k].store(snapshot[k]);
      clears_done.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (std::uint64_t w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  threads.back().join();
  clearer.join();
  EXPECT_FALSE(stale);
  EXPECT_FALSE(lost);
}

// Threads insert, remove and read their own keys while sharing entries: every read
// answers the reader's own last value.
TEST(HashMap, ThreadsKeepTheirOwnValues) {
  ScratchDir dir;
  RawHashMap m = make(dir, 128);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t n = 1; n < 30'000; ++n) {
        const std::uint64_t k = t * 16 + n % 16;
        Tagged got;
        if (!m.upsert(b(k), Tagged{k, n}.bytes())) wrong = true;
        if (!*m.get(b(k), got.out()) || got.key != k || got.seq != n) wrong = true;
        if (n % 3 == 0 && (!*m.remove(b(k), got.out()) || got.seq != n)) wrong = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  const Scan s = scan(m);
  EXPECT_EQ(m.len(), s.full);
  EXPECT_EQ(m.tombstones(), s.tombstones);
}

TEST(HashMap, AWaitOnAStuckEntryStopsWhenAsked) {
  ScratchDir dir;
  RawHashMap m = make(dir, 16);
  const std::uint64_t k = 1;
  ASSERT_TRUE(m.upsert(b(k), Tagged{k, 1}.bytes()));
  // A writer inside the entry for good, in a process that lives (this one): its version
  // stays odd and its name beside the state, and it counts as a write of ours (a name
  // of ours that none of our writes holds is a dead predecessor's).
  quenlor::seqlock_own_write_opened();
  std::byte* home = m.mapping().base() + 64 + 64 * m.home_of(m.key_hash(b(k)));
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(home + 4)).fetch_add(1);
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(home)).fetch_or(HolderAboveByte::mine() << 8);
  int asks = 0;
  auto check = [&] { return ++asks > 2; };
  const Interrupt stop(check);
  Tagged got;
  EXPECT_EQ(m.get(b(k), got.out(), stop).error(), HashMapError::interrupted());
  EXPECT_EQ(m.upsert(b(k), Tagged{k, 2}.bytes(), stop).error(), HashMapError::interrupted());
  quenlor::seqlock_own_write_closed();
}

// ---- writers whose process died --------------------------------------------------------

namespace {

// Where the killed writer of the next tests dies, and what a replacement has written of
// its new value by then (set in the forked child).
RawHashMap::Step g_die_at = RawHashMap::Step::Claimed;
std::size_t g_half_at = 0;     // the value's offset in its entry
std::uint64_t g_half = 0;      // a word of the new value, written before the death
bool g_write_half = false;

void die_inside(RawHashMap::Step step, std::byte* entry) {
  if (step != g_die_at) return;
  if (g_write_half) std::memcpy(entry + g_half_at, &g_half, 8);
  ::raise(SIGKILL);
}

// A value whose every word changes with its sequence number and that names its key,
// so a torn or misplaced one shows: 16 bytes (two words) or 8.
struct Wide {
  std::uint64_t seq = 0, check = 0;
};
Wide wide_value(std::uint64_t key, std::uint64_t seq) { return {seq, (key + 1) * 0x9E3779B97F4A7C15ull ^ seq}; }
std::uint64_t narrow_value(std::uint64_t key, std::uint64_t seq) {
  return seq | ((key * 0x9E3779B97F4A7C15ull) >> 40) << 40;
}

// The sequence number a value read for `key` carries, or nullopt when it is torn or
// another key's.
std::optional<std::uint64_t> seq_of(std::uint64_t key, std::span<const std::byte> v) {
  if (v.size() == 16) {
    Wide w;
    std::memcpy(&w, v.data(), 16);
    if (w.check != ((key + 1) * 0x9E3779B97F4A7C15ull ^ w.seq)) return std::nullopt;
    return w.seq;
  }
  std::uint64_t x;
  std::memcpy(&x, v.data(), 8);
  if (x >> 40 != (key * 0x9E3779B97F4A7C15ull) >> 40) return std::nullopt;
  return x & ((std::uint64_t{1} << 40) - 1);
}

// The value bytes of (key, seq) at width 8 or 16.
struct Value {
  std::array<std::byte, 16> data{};
  std::size_t size = 0;
  std::span<const std::byte> bytes() const { return {data.data(), size}; }
};
Value value_of(std::uint64_t key, std::uint64_t seq, std::size_t size) {
  Value v;
  v.size = size;
  if (size == 16) {
    const Wide w = wide_value(key, seq);
    std::memcpy(v.data.data(), &w, 16);
  } else {
    const std::uint64_t x = narrow_value(key, seq);
    std::memcpy(v.data.data(), &x, 8);
  }
  return v;
}

}  // namespace

// A writer killed inside its hold of an entry: whoever meets the entry next (a reader or
// a writer) takes it over within milliseconds and puts it right: a claim never published
// is a tombstone, a remove that got as far as the tombstone is finished, and a value of
// two words half replaced is put back from the undo journal (one word is replaced by
// one store). Then work goes on.
TEST(HashMap, AnEntryWhoseWriterDiedIsPutRightByWhoeverMeetsIt) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "kills forked children";
  enum class Op { Insert, Remove, Replace, CompareExchange };
  struct Case {
    Op op;
    std::size_t value_size;
    bool reader_meets;       // a get meets it first, else an upsert of the same key
    std::optional<int> seq;  // what a get then finds: nothing, or this sequence number
    std::optional<std::pair<int, int>> counts;  // len and tombstones afterwards
  };
  using P = std::pair<int, int>;
  const Case cases[] = {
      {Op::Insert, 16, true, std::nullopt, P{0, 1}},
      {Op::Insert, 8, false, std::nullopt, P{1, 0}},
      {Op::Remove, 16, false, std::nullopt, P{1, 0}},
      // A get passes tombstones by: the dead remove's counts wait for the entry's next writer.
      {Op::Remove, 8, true, std::nullopt, std::nullopt},
      {Op::Replace, 16, true, 1, P{1, 0}},
      {Op::Replace, 8, true, 1, P{1, 0}},
      {Op::CompareExchange, 16, false, 1, P{1, 0}},
      {Op::CompareExchange, 8, false, 1, P{1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op) * 100 + c.value_size + c.reader_meets);
    ScratchDir dir;
    RawHashMap m = make(dir, 16, 8, c.value_size);
    const std::uint64_t k = 7;
    if (c.op != Op::Insert) {
      ASSERT_TRUE(m.upsert(b(k), value_of(k, 1, c.value_size).bytes()));
    }
    pid_t writer = fork_child([&] {
      g_die_at = c.op == Op::Insert   ? RawHashMap::Step::Claimed
                 : c.op == Op::Remove ? RawHashMap::Step::Tombstoned
                                      : RawHashMap::Step::Replacing;
      g_write_half = c.value_size == 16;
      g_half_at = 16 + 8;
      g_half = wide_value(k, 2).seq;
      RawHashMap::pause_for_tests = die_inside;
      std::array<std::byte, 16> out{};
      switch (c.op) {
        case Op::Insert:
        case Op::Replace: (void)m.upsert(b(k), value_of(k, 2, c.value_size).bytes()); break;
        case Op::Remove: (void)m.remove(b(k), out); break;
        case Op::CompareExchange:
          (void)m.compare_exchange(b(k), value_of(k, 1, c.value_size).bytes(), value_of(k, 2, c.value_size).bytes(),
                                   out);
      }
      return 0;
    });
    EXPECT_EQ(wait_child(writer), -1);
    std::array<std::byte, 16> got{};
    const auto got_value = std::span(got).first(c.value_size);
    if (c.reader_meets) {
      auto found = m.get(b(k), got_value);
      ASSERT_TRUE(found);
      ASSERT_EQ(*found, c.seq.has_value());
      if (c.seq) {
        EXPECT_EQ(seq_of(k, got_value), std::uint64_t(*c.seq));
      }
    } else {
      auto done = m.upsert(b(k), value_of(k, 3, c.value_size).bytes());
      ASSERT_TRUE(done);
      EXPECT_EQ(*done, c.seq ? Upserted::Updated : Upserted::Inserted);
    }
    if (c.counts) {
      EXPECT_EQ(m.len(), std::uint64_t(c.counts->first));
      EXPECT_EQ(m.tombstones(), std::uint64_t(c.counts->second));
      const Scan s = scan(m);
      EXPECT_EQ(s.full, m.len());
      EXPECT_EQ(s.tombstones, m.tombstones());
    }
    for (std::uint64_t other = 100; other < 108; ++other) {  // the map goes on
      ASSERT_EQ(m.upsert(b(other), value_of(other, 1, c.value_size).bytes()), Upserted::Inserted);
    }
    // Values of two words are saved in a journal beside the map; values of one need none.
    const std::vector<std::string> files =
        c.value_size == 16 ? std::vector<std::string>{"m", "m.undo"} : std::vector<std::string>{"m"};
    EXPECT_EQ(dir.entries(), files);
  }
}

// A writer that died holding an entry before it changed anything left the entry as it
// stood: whoever takes it over puts back only what that hold saved, never what the
// journal kept of another write. Here a journal was left by an earlier map at the path,
// whose last replacement of the same entry ran at the very version the dead hold took:
// finished, or killed inside its copy (its area left stamped with one record). The new
// map's file was built fresh, so the journal beside it is its own, and empty.
TEST(HashMap, ATakeoverPutsBackOnlyWhatTheDeadHoldSaved) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "kills forked children";
  for (const bool earlier_killed : {false, true}) {
    SCOPED_TRACE(earlier_killed);
    ScratchDir dir;
    const std::uint64_t k = 7;
    {
      RawHashMap earlier = make(dir, 16);
      ASSERT_TRUE(earlier.upsert(b(k), value_of(k, 1, 16).bytes()));
      if (earlier_killed) {
        pid_t replacer = fork_child([&] {
          g_die_at = RawHashMap::Step::Replacing;
          g_write_half = true;
          g_half_at = 16 + 8;
          g_half = wide_value(k, 2).seq;
          RawHashMap::pause_for_tests = die_inside;
          (void)earlier.upsert(b(k), value_of(k, 2, 16).bytes());
          return 0;
        });
        ASSERT_EQ(wait_child(replacer), -1);
      } else {
        ASSERT_EQ(earlier.upsert(b(k), value_of(k, 2, 16).bytes()), Upserted::Updated);  // saves seq 1
      }
    }
    ASSERT_EQ(::unlink(dir.file("m").c_str()), 0);  // the map goes, its journal stays
    RawHashMap m = make(dir, 16);
    ASSERT_TRUE(m.upsert(b(k), value_of(k, 5, 16).bytes()));
    pid_t remover = fork_child([&] {
      g_die_at = RawHashMap::Step::Removing;
      g_write_half = false;
      RawHashMap::pause_for_tests = die_inside;
      std::array<std::byte, 16> out{};
      (void)m.remove(b(k), out);
      return 0;
    });
    EXPECT_EQ(wait_child(remover), -1);
    std::array<std::byte, 16> got{};
    ASSERT_EQ(m.get(b(k), got), true);
    EXPECT_EQ(seq_of(k, got), 5u);
  }
}

// What writers that named nobody (a file written before writers were named) left when
// they died: a value that may be half replaced is removed when it spans two words and
// stands when it is one word; a claim let go unpublished becomes a tombstone.
TEST(HashMap, WhatWritersThatNamedNobodyLeftIsPutRight) {
  struct Case {
    std::size_t value_size;
    bool claim_left;  // a claim left unpublished, else a write left inside the seqlock
    bool found;
  };
  for (const Case c : {Case{16, false, false}, Case{8, false, true}, Case{16, true, false}}) {
    SCOPED_TRACE(c.value_size + c.claim_left);
    ScratchDir dir;
    RawHashMap m = make(dir, 16, 8, c.value_size);
    const std::uint64_t k = 7;
    ASSERT_TRUE(m.upsert(b(k), value_of(k, 1, c.value_size).bytes()));
    std::byte* e = m.mapping().base() + 64 + 64 * m.home_of(m.key_hash(b(k)));
    if (c.claim_left) {
      std::memset(e + 8, 0, 8);  // claimed, its hash not yet stored
    } else {
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(e + 4)).fetch_add(1);
    }
    std::array<std::byte, 16> got{};
    auto found = m.get(b(k), std::span(got).first(c.value_size));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.found);
    if (c.found) {
      EXPECT_EQ(seq_of(k, std::span(got).first(c.value_size)), 1u);
    }
    EXPECT_EQ(e[0], c.found ? std::byte{1} : std::byte{2});
    EXPECT_EQ(std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(e + 4)).load() % 2, 0u);
    EXPECT_EQ(m.upsert(b(k), value_of(k, 2, c.value_size).bytes()), c.found ? Upserted::Updated : Upserted::Inserted);
  }
}

// A live writer stopped inside its claim is waited for, never taken over; waits on it
// end on the caller's Interrupt having changed nothing, and once it goes on its insert
// lands.
TEST(HashMap, AStoppedWriterIsWaitedForNeverTakenOver) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "stops a forked child";
  ScratchDir dir;
  RawHashMap m = make(dir, 16, 8, 16);
  const std::uint64_t k = 7;
  quenlor::testing::SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::stopped_inside = &*inside;
  pid_t writer = fork_child([&] {
    RawHashMap::pause_for_tests = [](RawHashMap::Step step, std::byte*) {
      if (step == RawHashMap::Step::Claimed) quenlor::testing::pause_inside_write();
    };
    return m.upsert(b(k), value_of(k, 1, 16).bytes()) == Upserted::Inserted ? 0 : 1;
  });
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));
  for (auto after : {5ms, 4 * kSeqlockLivenessProbe + 20ms}) {
    quenlor::testing::StopAfter check(after);
    const Interrupt stop(check);
    std::array<std::byte, 16> got{};
    EXPECT_EQ(m.get(b(k), got, stop).error(), HashMapError::interrupted());
    EXPECT_EQ(m.upsert(b(k), value_of(k, 2, 16).bytes(), stop).error(), HashMapError::interrupted());
    EXPECT_EQ(m.remove(b(k), got, stop).error(), HashMapError::interrupted());
    EXPECT_EQ(m.clear(stop).error(), HashMapError::interrupted());
  }
  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  std::array<std::byte, 16> got{};
  ASSERT_TRUE(*m.get(b(k), got));
  EXPECT_EQ(seq_of(k, got), 1u);
  EXPECT_EQ(m.len(), 1u);
}

// 200 writers killed at random points of a loop of inserts, replacements and removes of
// keys of their own, while survivors read and write throughout, for values of two words
// (saved in the undo journal) and of one. After each death every key of the dead writer holds
// what its last answered operation left, but for the one operation it had under way,
// which took effect or did not; no answer is ever torn; no survivor waits anywhere near
// the stall limit; and at the end the map holds each key once.
TEST(HashMap, WritersKilledAtRandomLoseNothingAcknowledged) {
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "kills forked children";
  constexpr int kKills = 200;
  constexpr std::uint64_t kKeysEach = 64, kSurvivorKey = kKills * kKeysEach;
  constexpr std::uint64_t kKeys = kSurvivorKey + kKeysEach;
  for (const std::size_t vs : {std::size_t{16}, std::size_t{8}}) {
    SCOPED_TRACE(vs);
    ScratchDir dir;
    const std::string path = dir.file("m");
    ASSERT_TRUE(RawHashMap::create_or_attach(path, 1 << 15, 8, vs));
    // Per key, what its last answered operation left: 0 absent, else the sequence number.
    struct Shared {
      std::atomic<bool> done{false};
      std::atomic<std::uint64_t> ops{0};
      quenlor::testing::LongestWait wait;
      std::atomic<int> bad{0};
      std::atomic<std::uint64_t> acked[kKeys];
      std::atomic<std::uint64_t> doing_key{0}, doing_seq{0};  // the operation under way
    };
    quenlor::testing::SharedWithChildren<Shared> shared;
    auto timed = [&](auto&& call) {
      const auto start = std::chrono::steady_clock::now();
      auto r = call();
      shared->wait.note(std::chrono::steady_clock::now() - start);
      return r;
    };
    // A writer's loop over its keys: insert each, replace it, remove it, and again. Step t
    // acts on key first + t % 64 with sequence number t + 1; the survivor also reads.
    auto writer = [&](std::uint64_t first, bool survivor) {
      auto m = RawHashMap::open(path, 1 << 15, 8, vs);
      if (!m) return 10;
      std::array<std::byte, 16> out{};
      for (std::uint64_t t = 0; !shared->done.load(std::memory_order_relaxed); ++t) {
        const std::uint64_t key = first + t % kKeysEach, seq = t + 1;
        const std::uint64_t round = t / kKeysEach % 3;  // insert, replace, remove
        if (!survivor) shared->doing_key.store(key), shared->doing_seq.store(round == 2 ? 0 : seq);
        if (round == 2) {
          auto r = timed([&] { return m->remove(b(key), out); });
          if (!r || !*r) return 11;
        } else {
          auto r = timed([&] { return m->upsert(b(key), value_of(key, seq, vs).bytes()); });
          if (!r || *r != (round == 0 ? Upserted::Inserted : Upserted::Updated)) return 12;
        }
        shared->acked[key].store(round == 2 ? 0 : seq);
        shared->ops.fetch_add(1, std::memory_order_relaxed);
        if (survivor) {  // and reads a key of a writer that died
          const std::uint64_t other = (t * 7919) % kSurvivorKey;
          auto r = timed([&] { return m->get(b(other), std::span(out).first(vs)); });
          if (!r || (*r && !seq_of(other, std::span(out).first(vs)))) shared->bad.fetch_add(1);
        }
      }
      return 0;
    };
    pid_t survivor = fork_child([&] { return writer(kSurvivorKey, true); });
    auto m = RawHashMap::open(path, 1 << 15, 8, vs);
    ASSERT_TRUE(m);
    std::mt19937 rnd(58);
    int died_holding = 0;
    for (int kill = 0; kill < kKills; ++kill) {
      const std::uint64_t before = shared->ops.load();
      shared->doing_key.store(~0ull);
      pid_t victim = fork_child([&] { return writer(kill * kKeysEach, false); });
      ASSERT_EQ(quenlor::testing::kill_under_way(victim, shared->ops, before, rnd, 300), -1);
      for (std::uint64_t i = 0; i < m->capacity(); ++i) {
        std::uint32_t word;
        std::memcpy(&word, m->mapping().base() + 64 + 64 * i, 4);
        died_holding += word >> 8 == static_cast<std::uint32_t>(victim);
      }
      for (std::uint64_t key = kill * kKeysEach; key < (kill + 1) * kKeysEach; ++key) {
        std::array<std::byte, 16> got{};
        auto found = timed([&] { return m->get(b(key), std::span(got).first(vs)); });
        ASSERT_TRUE(found);
        std::uint64_t now = 0;
        if (*found) {
          auto seq = seq_of(key, std::span(got).first(vs));
          ASSERT_TRUE(seq) << "key " << key << " torn";
          now = *seq;
        }
        const std::uint64_t acked = shared->acked[key].load();
        if (key == shared->doing_key.load()) {
          ASSERT_TRUE(now == acked || now == shared->doing_seq.load()) << key << ": " << now << " after " << acked;
        } else {
          ASSERT_EQ(now, acked) << "key " << key;
        }
      }
    }
    quenlor::testing::wait_for_progress(shared->ops, shared->ops.load(), 100);  // the survivor goes on
    shared->done.store(true);
    EXPECT_EQ(wait_child(survivor), 0);
    EXPECT_EQ(shared->bad.load(), 0);
    EXPECT_LT(shared->wait.longest(), kSeqlockStallLimit + 2s);
    EXPECT_FALSE(scan(*m).duplicate);
    RecordProperty(vs == 16 ? "died_holding_wide" : "died_holding_narrow", died_holding);
  }
}

// Keys that share their hash are told apart by their bytes alone, at every key width
// and whichever byte differs: each answers its own value, and a key never inserted
// (two bytes changed) none.
TEST(HashMap, KeysDifferingInOneByteAreToldApartAtEveryWidth) {
  for (const std::size_t ks : {1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 40, 47, 48}) {
    SCOPED_TRACE(ks);
    const std::size_t vs = std::min<std::size_t>(8, RawHashMap::kMaxKeyAndValue - ks);
    ScratchDir dir;
    RawHashMap m = make(dir, 64, ks, vs);
    m.set_raw_hash_for_testing(&zero_hash);  // one probe chain: only the bytes decide
    auto key = [&](std::size_t changed) {  // changed == ks: the base key
      std::vector<std::byte> k(ks, std::byte{0x11});
      if (changed < ks) k[changed] = std::byte{0x12};
      return k;
    };
    auto value = [&](std::size_t changed) {
      std::vector<std::byte> v(vs);
      for (std::size_t i = 0; i < vs; ++i) v[i] = std::byte(changed * 8 + i);
      return v;
    };
    for (std::size_t c = 0; c <= ks; ++c) ASSERT_EQ(m.upsert(key(c), value(c)), Upserted::Inserted) << c;
    for (std::size_t c = 0; c <= ks; ++c) {
      std::vector<std::byte> got(vs, std::byte{0xFF});
      ASSERT_TRUE(*m.get(key(c), got)) << c;
      EXPECT_EQ(got, value(c)) << c;
    }
    if (ks >= 2) {
      std::vector<std::byte> absent = key(0), got(vs);
      absent[ks - 1] = std::byte{0x12};
      EXPECT_FALSE(*m.get(absent, got));
      EXPECT_FALSE(*m.contains(absent));
    }
  }
}

// Values replaced in place at every offset and width a word or two can hold: each
// replacement lands whole and leaves the key, and its neighbours in the entry, as they
// were.
TEST(HashMap, ValuesOfEveryWidthAndOffsetAreReplacedWhole) {
  struct Case {
    std::size_t key_size, value_size;
  };
  for (const Case c : {Case{1, 1}, Case{3, 4}, Case{4, 4}, Case{5, 3}, Case{7, 1}, Case{8, 8}, Case{6, 8},
                       Case{13, 4}, Case{44, 4}, Case{40, 8}, Case{1, 47}, Case{20, 28}}) {
    SCOPED_TRACE(c.key_size * 100 + c.value_size);
    ScratchDir dir;
    RawHashMap m = make(dir, 8, c.key_size, c.value_size);
    std::vector<std::byte> key(c.key_size, std::byte{0xA5}), value(c.value_size), got(c.value_size);
    for (std::uint8_t round = 1; round <= 3; ++round) {
      for (std::size_t i = 0; i < c.value_size; ++i) value[i] = std::byte(round * 16 + i);
      ASSERT_EQ(m.upsert(key, value), round == 1 ? Upserted::Inserted : Upserted::Updated);
      ASSERT_TRUE(*m.get(key, got));
      EXPECT_EQ(got, value);
    }
    std::vector<std::byte> next(value);
    next[0] = std::byte{0xEE};
    std::vector<std::byte> found(c.value_size);
    EXPECT_TRUE(*m.compare_exchange(key, value, next, found));
    ASSERT_TRUE(*m.get(key, got));
    EXPECT_EQ(got, next);
    EXPECT_TRUE(*m.contains(key));
  }
}

// The inline lookup answers what get() answers wherever it answers at all: along probe
// chains that collide, wrap and pass tombstones, at every width, and for keys present,
// removed and never there. It leaves a key or buffer of the wrong length to get().
TEST(HashMap, TheInlineLookupAnswersAsGetDoes) {
  struct Case {
    std::size_t key_size, value_size;
  };
  for (const Case c : {Case{8, 8}, Case{8, 16}, Case{1, 0}, Case{3, 5}, Case{13, 4}, Case{16, 32}, Case{40, 8},
                       Case{1, 47}}) {
    SCOPED_TRACE(c.key_size * 100 + c.value_size);
    ScratchDir dir;
    RawHashMap m = make(dir, 7, c.key_size, c.value_size);
    m.set_raw_hash_for_testing(&constant_hash);  // one chain from entry 5, wrapping round
    auto key = [&](std::uint8_t i) { return std::vector<std::byte>(c.key_size, std::byte(i)); };
    auto value = [&](std::uint8_t i) {
      std::vector<std::byte> v(c.value_size);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::byte(i * 16 + j);
      return v;
    };
    auto both_answer = [&](std::uint8_t i) -> std::optional<std::vector<std::byte>> {
      std::vector<std::byte> now(c.value_size, std::byte{0xFF}), got(c.value_size, std::byte{0xFF});
      const std::optional<bool> quick = m.get_now(key(i), now);
      const bool found = *m.get(key(i), got);
      EXPECT_TRUE(quick.has_value()) << int(i);
      EXPECT_EQ(quick.value_or(!found), found) << int(i);
      if (!found) return std::nullopt;
      EXPECT_EQ(now, got) << int(i);
      return got;
    };
    for (std::uint8_t i = 1; i <= 6; ++i) ASSERT_EQ(m.upsert(key(i), value(i)), Upserted::Inserted);
    std::vector<std::byte> out(c.value_size);
    for (std::uint8_t i : {2, 4}) ASSERT_TRUE(*m.remove(key(i), out));
    for (std::uint8_t i = 1; i <= 6; ++i) {
      const auto answered = both_answer(i);
      EXPECT_EQ(answered.has_value(), i != 2 && i != 4) << int(i);
      if (answered) {
        EXPECT_EQ(*answered, value(i)) << int(i);
      }
    }
    EXPECT_FALSE(both_answer(9)) << "an absent key ends at the one empty entry";
    ASSERT_EQ(m.upsert(key(7), value(7)), Upserted::Inserted);  // into the first tombstone
    ASSERT_EQ(m.upsert(key(8), value(8)), Upserted::Inserted);
    ASSERT_EQ(m.upsert(key(10), value(10)), Upserted::Inserted);  // the last entry: the table is full
    EXPECT_FALSE(both_answer(9)) << "an absent key goes round a full table";
    EXPECT_EQ(both_answer(10), value(10));

    std::vector<std::byte> short_key(c.key_size + 1, std::byte{1}), short_out(c.value_size + 1);
    EXPECT_FALSE(m.get_now(short_key, out).has_value());
    if (c.value_size > 0) {
      EXPECT_FALSE(m.get_now(key(1), std::span(out).first(c.value_size - 1)).has_value());
    }
    EXPECT_EQ(m.get_now(key(1), short_out), std::optional<bool>(true)) << "a longer buffer takes the value";
  }
}

// An entry on the key's way that an insert has claimed and not yet published, or whose
// value a writer is replacing, is left to get(), which waits for it; once the writer
// is through, the inline lookup answers again.
TEST(HashMap, TheInlineLookupLeavesAnEntryBeingWrittenToGet) {
  static std::atomic<int> paused_at{-1};
  static std::atomic<bool> go_on{false};
  for (const RawHashMap::Step step : {RawHashMap::Step::Claimed, RawHashMap::Step::Replacing}) {
    SCOPED_TRACE(static_cast<int>(step));
    ScratchDir dir;
    RawHashMap m = make(dir, 16);
    const std::uint64_t k = 3;
    if (step == RawHashMap::Step::Replacing) {
      ASSERT_EQ(m.upsert(b(k), Tagged{k, 1}.bytes()), Upserted::Inserted);
    }
    paused_at = -1;
    go_on = false;
    static RawHashMap::Step wanted;
    wanted = step;
    RawHashMap::pause_for_tests = [](RawHashMap::Step s, std::byte*) {
      if (s != wanted) return;
      paused_at = static_cast<int>(s);
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!go_on && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    };
    std::thread writer([&] { EXPECT_TRUE(m.upsert(b(k), Tagged{k, 2}.bytes())); });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (paused_at != static_cast<int>(step) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(paused_at, static_cast<int>(step));
    Tagged got;
    EXPECT_FALSE(m.get_now(b(k), got.out()).has_value());
    go_on = true;
    writer.join();
    RawHashMap::pause_for_tests = nullptr;
    EXPECT_EQ(m.get_now(b(k), got.out()), std::optional<bool>(true));
    EXPECT_EQ(got.key, k);
    EXPECT_EQ(got.seq, 2u);
  }
}

// Readers on the inline lookup, racing writers that replace, remove and put back keys
// of their own on shared probe chains, never see a torn value or another key's, nor a
// value older than one they saw before.
TEST(HashMap, TheInlineLookupNeverAnswersATornOrStaleValue) {
  ScratchDir dir;
  RawHashMap m = make(dir, 32);
  constexpr std::uint64_t kWriters = 3, kKeysEach = 4, kKeys = kWriters * kKeysEach;
  std::atomic<bool> done{false}, wrong{false};
  std::atomic<std::uint64_t> answered{0};
  std::vector<std::thread> threads;
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Tagged out;
      for (std::uint64_t seq = 1; seq < 40'000; ++seq) {
        const std::uint64_t k = w * kKeysEach + seq % kKeysEach;
        if (!m.upsert(b(k), Tagged{k, seq}.bytes())) wrong = true;
        if (seq % 5 == 0 && !*m.remove(b(k), out.out())) wrong = true;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::uint64_t last[kKeys] = {};
      while (!done) {
        for (std::uint64_t k = 0; k < kKeys; ++k) {
          Tagged got;
          const std::optional<bool> now = m.get_now(b(k), got.out());
          if (!now || !*now) continue;
          answered.fetch_add(1, std::memory_order_relaxed);
          if (got.key != k || got.seq < last[k]) wrong = true;
          last[k] = got.seq;
        }
      }
    });
  }
  for (std::uint64_t w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_FALSE(wrong);
  EXPECT_GT(answered.load(), 0u);
}
