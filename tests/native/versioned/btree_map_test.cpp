#include "vrel/versioned/shared_btree_map.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "versioned/writer_deaths.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

const Interrupt kNoStop{};
constexpr BTreeWait kWait{&kNoStop};
using Bytes = std::vector<std::byte>;
// Keys in the tree's order, unsigned bytes first to last, for models kept beside it.
struct ByteOrder {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept {
    return std::ranges::lexicographical_compare(a, b, [](std::byte x, std::byte y) {
      return std::to_integer<unsigned>(x) < std::to_integer<unsigned>(y);
    });
  }
};
using Code = BTreeMapError::Code;

SharedBTreeMap make(const ScratchDir& dir, std::uint64_t capacity, std::uint64_t k, std::uint64_t v,
                    const char* name = "map") {
  auto m = SharedBTreeMap::create_or_attach(dir.file(name), {capacity, k, v}, 0);
  EXPECT_TRUE(m) << (m ? "" : m.error().debug());
  return std::move(*m);
}

// Key n as K big-endian bytes, so numeric order is byte order.
Bytes key_of(std::uint64_t n, std::size_t k) {
  Bytes b(k);
  for (std::size_t i = 0; i < k && i < 8; ++i) b[k - 1 - i] = static_cast<std::byte>(n >> (8 * i));
  return b;
}
// The value a key always holds in the concurrent tests, so a reader can check it.
Bytes value_of(std::uint64_t n, std::size_t v, std::uint64_t salt = 0) {
  Bytes b(v);
  for (std::size_t i = 0; i < v; ++i) b[i] = static_cast<std::byte>((n * 0x9E3779B97F4A7C15ull + salt) >> (i % 8 * 8) ^ i);
  return b;
}

std::optional<Bytes> get(const SharedBTreeMap& m, const Bytes& key) {
  Bytes v(m.geometry().value_size);
  auto r = m.get(key, v, kWait);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  if (!r || !*r) return std::nullopt;
  return v;
}
bool insert(SharedBTreeMap& m, const Bytes& key, const Bytes& value) {
  auto r = m.insert(key, value, {}, kWait);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r && *r;
}

// ---- the raw file, read by a checker that walks it as the format states ----

struct RawTree {
  const std::byte* base;
  BTreeGeometry g;

  template <class T>
  T at(std::uint64_t offset) const {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
  }
  std::uint64_t node(std::uint32_t n) const { return 64 + std::uint64_t{n} * g.node_size(); }
  std::uint32_t root() const { return at<std::uint32_t>(8); }
  std::uint32_t nodes_used() const { return at<std::uint32_t>(12); }
  std::uint64_t entries() const { return at<std::uint64_t>(24); }
  std::uint32_t free_head() const { return at<std::uint32_t>(32); }
  std::uint32_t count(std::uint32_t n) const { return at<std::uint16_t>(node(n)); }
  bool leaf(std::uint32_t n) const { return at<std::uint8_t>(node(n) + 2) != 0; }
  std::uint32_t child(std::uint32_t n, std::uint32_t i) const {
    return at<std::uint32_t>(node(n) + g.children_offset() + 4 * i);
  }
  Bytes key(std::uint32_t n, std::uint32_t i) const {
    const std::byte* p = base + node(n) + 8 + i * g.key_size;
    return Bytes(p, p + g.key_size);
  }
  std::vector<std::uint64_t> keys(std::uint32_t n) const {
    std::vector<std::uint64_t> out;
    for (std::uint32_t i = 0; i < count(n); ++i) {
      std::uint64_t v = 0;
      for (std::byte b : key(n, i)) v = v << 8 | static_cast<std::uint8_t>(b);
      out.push_back(v);
    }
    return out;
  }
  std::vector<std::uint32_t> free_list() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = free_head(); n != kNoNode && out.size() <= g.capacity; n = child(n, 0)) out.push_back(n);
    return out;
  }

  // Every invariant of the format; answers what broke, or "".
  std::string check() const {
    std::set<std::uint32_t> seen;
    std::uint64_t keys_seen = 0;
    int leaf_depth = -1;
    std::string fault;
    auto walk = [&](auto& self, std::uint32_t n, int depth, const Bytes* low, const Bytes* high) -> void {
      if (!fault.empty()) return;
      if (n >= nodes_used() || !seen.insert(n).second) { fault = "node index " + std::to_string(n); return; }
      const std::uint32_t c = count(n);
      if (c > 15 || (n != root() && c < 7) || c == 0) { fault = "count " + std::to_string(c); return; }
      keys_seen += c;
      for (std::uint32_t i = 0; i < c; ++i) {
        Bytes k = key(n, i);
        if ((i > 0 && !(key(n, i - 1) < k)) || (low && !(*low < k)) || (high && !(k < *high))) {
          fault = "key order";
          return;
        }
      }
      if (leaf(n)) {
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) fault = "leaf depths";
        return;
      }
      for (std::uint32_t i = 0; i <= c; ++i) {
        Bytes lo = i > 0 ? key(n, i - 1) : Bytes{}, hi = i < c ? key(n, i) : Bytes{};
        self(self, child(n, i), depth + 1, i > 0 ? &lo : low, i < c ? &hi : high);
      }
    };
    if (root() != kNoNode) walk(walk, root(), 0, nullptr, nullptr);
    if (!fault.empty()) return fault;
    if (keys_seen != entries()) return "entries " + std::to_string(entries()) + " vs " + std::to_string(keys_seen);
    auto free = free_list();
    for (auto n : free) {
      if (n >= nodes_used() || !seen.insert(n).second) return "free node " + std::to_string(n);
    }
    if (seen.size() != nodes_used()) return "nodes lost: " + std::to_string(nodes_used() - seen.size());
    return "";
  }
};

RawTree raw(const SharedBTreeMap& m) { return {m.mapping().base(), m.geometry()}; }

}  // namespace

TEST(BTreeMap, GeometryAndFileHeader) {
  struct Row {
    std::uint64_t k, v, c, s;
  };
  for (Row r : {Row{8, 8, 128, 312}, Row{3, 5, 56, 200}, Row{4, 4, 68, 192}, Row{1, 0, 24, 88}}) {
    BTreeGeometry g{1, r.k, r.v};
    EXPECT_EQ(g.children_offset(), r.c) << r.k << "/" << r.v;
    EXPECT_EQ(g.node_size(), r.s) << r.k << "/" << r.v;
  }
  ScratchDir dir;
  auto m = make(dir, 100, 8, 8);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("map")), 31'264u);
  EXPECT_EQ(std::memcmp(m.mapping().base(), "EERTBWAR", 8), 0);
  EXPECT_EQ(raw(m).root(), kNoNode);
  EXPECT_EQ(raw(m).free_head(), kNoNode);

  // Widths out of range, and a file length past the signed 64-bit range, are refused
  // before any file is made.
  auto refused = [&](BTreeGeometry g) {
    auto r = SharedBTreeMap::create_or_attach(dir.file("refused"), g, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused")));
    return r ? std::string("made") : r.error().debug();
  };
  EXPECT_EQ(refused({1, 0, 8}), "InvalidConfig");
  EXPECT_EQ(refused({1, 1ull << 32, 8}), "InvalidConfig");
  EXPECT_EQ(refused({1, 8, 1ull << 32}), "InvalidConfig");
  EXPECT_EQ(refused({1ull << 40, 0xFFFF'FFFFu, 0xFFFF'FFFFu}), "IoError(InvalidData)");
  EXPECT_EQ(refused({~0ull, 8, 8}), "IoError(InvalidData)");

  // Attaching with another geometry or tag, or to nothing.
  auto other = [&](BTreeGeometry g, std::uint64_t tag) {
    auto r = SharedBTreeMap::open(dir.file("map"), g, tag);
    return r ? std::string("opened") : r.error().debug();
  };
  EXPECT_EQ(other({100, 8, 8}, 0), "opened");
  EXPECT_EQ(other({100, 8, 8}, 1), "LayoutMismatch");
  EXPECT_EQ(other({99, 8, 8}, 0), "LayoutMismatch");
  EXPECT_EQ(other({101, 8, 8}, 0), "LayoutMismatch");  // the file is too short for it
  EXPECT_EQ(other({100, 4, 8}, 0), "LayoutMismatch");
  EXPECT_EQ(other({100, 8, 0}, 0), "LayoutMismatch");
  EXPECT_EQ(SharedBTreeMap::open(dir.file("none"), {1, 8, 8}, 0).error().debug(), "IoError(NotFound)");
}

// The walkthrough of the format with K = 1 and three nodes.
TEST(BTreeMap, SplitBorrowAndMergeWalkthrough) {
  ScratchDir dir;
  auto m = make(dir, 3, 1, 1);
  for (std::uint64_t k = 1; k <= 16; ++k) EXPECT_FALSE(insert(m, key_of(k, 1), key_of(k, 1)));
  RawTree t = raw(m);
  ASSERT_EQ(t.root(), 1u);
  EXPECT_EQ(t.keys(1), (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(t.keys(t.child(1, 0)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t.keys(t.child(1, 1)), (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(m.nodes_used(), 3u);
  EXPECT_EQ(t.check(), "");

  Bytes out(1);
  ASSERT_TRUE(*m.remove(key_of(8, 1), out, kWait));
  EXPECT_EQ(out, key_of(8, 1));
  EXPECT_EQ(t.keys(1), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(t.keys(t.child(1, 0)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t.keys(t.child(1, 1)), (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15, 16}));

  ASSERT_TRUE(*m.remove(key_of(1, 1), out, kWait));
  EXPECT_EQ(t.root(), 0u);
  EXPECT_TRUE(t.leaf(0));
  EXPECT_EQ(t.keys(0), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(t.free_list(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(m.entries(), 14u);
  EXPECT_EQ(m.nodes_used(), 3u);
  EXPECT_EQ(t.check(), "");

  // Freed nodes are taken again before the untouched end of the pool grows.
  for (std::uint64_t k : {1, 8, 17}) EXPECT_FALSE(insert(m, key_of(k, 1), key_of(k, 1)));
  EXPECT_EQ(m.nodes_used(), 3u);
  EXPECT_EQ(t.check(), "");

  ASSERT_TRUE(m.clear(kWait));
  EXPECT_EQ(m.entries(), 0u);
  EXPECT_EQ(m.nodes_used(), 0u);
  EXPECT_EQ(t.root(), kNoNode);
  EXPECT_EQ(t.free_head(), kNoNode);
}

// Full: a one-node map takes 15 keys; a failed root split gives its new root back; a
// replacement can be refused when a full node on its path cannot be split.
TEST(BTreeMap, FullLeavesEveryKeyAsItWas) {
  ScratchDir dir;
  auto m = make(dir, 1, 2, 3);
  for (std::uint64_t k = 0; k < 15; ++k) EXPECT_FALSE(insert(m, key_of(k, 2), value_of(k, 3)));
  EXPECT_EQ(m.insert(key_of(99, 2), value_of(99, 3), {}, kWait).error().code, Code::Full);
  EXPECT_EQ(m.entries(), 15u);
  for (std::uint64_t k = 0; k < 15; ++k) EXPECT_EQ(get(m, key_of(k, 2)), value_of(k, 3));

  auto two = make(dir, 2, 2, 3, "two");
  for (std::uint64_t k = 0; k < 15; ++k) EXPECT_FALSE(insert(two, key_of(k, 2), value_of(k, 3)));
  EXPECT_EQ(two.insert(key_of(99, 2), value_of(99, 3), {}, kWait).error().code, Code::Full);
  EXPECT_EQ(two.insert(key_of(3, 2), value_of(3, 3, 1), {}, kWait).error().code, Code::Full);
  EXPECT_EQ(get(two, key_of(3, 2)), value_of(3, 3));
  EXPECT_EQ(raw(two).free_list(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(raw(two).check(), "");
}

// A model run against std::map over several widths (V = 0 included) and small
// capacities, so Full comes often: every answer, first, last and the invariants.
TEST(BTreeMap, AgreesWithAnOrderedModel) {
  struct Config {
    std::uint64_t k, v, capacity, universe;
  };
  ScratchDir dir;
  int index = 0;
  for (Config c : {Config{1, 1, 24, 256}, Config{3, 5, 40, 900}, Config{8, 8, 60, 1500}, Config{2, 0, 30, 700},
                   Config{17, 9, 50, 1200}}) {
    auto m = make(dir, c.capacity, c.k, c.v, ("model" + std::to_string(index++)).c_str());
    std::map<Bytes, Bytes, ByteOrder> model;
    std::mt19937_64 rnd(c.k * 1000 + c.v);
    Bytes out(c.v), first_key(c.k), first_value(c.v);
    for (int op = 0; op < 200'000; ++op) {
      const std::uint64_t n = rnd() % c.universe;
      Bytes key = key_of(n * 0x9E37 % c.universe, c.k);
      const unsigned pick = rnd() % 10;
      if (pick < 5) {
        Bytes value = value_of(n, c.v, rnd());
        Bytes old(c.v);
        auto r = m.insert(key, value, old, kWait);
        auto was = model.find(key);
        if (!r) {
          ASSERT_EQ(r.error().code, Code::Full) << r.error().debug();
        } else {
          ASSERT_EQ(*r, was != model.end());
          if (was != model.end()) {
            ASSERT_EQ(old, was->second);
          }
          model[key] = value;
        }
      } else if (pick < 8) {
        auto r = m.remove(key, out, kWait);
        ASSERT_TRUE(r);
        auto was = model.find(key);
        ASSERT_EQ(*r, was != model.end());
        if (was != model.end()) {
          ASSERT_EQ(out, was->second);
          model.erase(was);
        }
      } else if (pick < 9) {
        auto r = m.get(key, out, kWait);
        auto was = model.find(key);
        ASSERT_EQ(*r, was != model.end());
        if (was != model.end()) {
          ASSERT_EQ(out, was->second);
        }
      } else if (rnd() % 256 == 0) {
        ASSERT_TRUE(m.clear(kWait)) << "clear";
        model.clear();
        if (rnd() % 8 != 0) {  // mostly refill at once
          for (std::uint64_t i = 0; i < c.universe / 2; ++i) {
            Bytes k2 = key_of(rnd() % c.universe, c.k), v2 = value_of(i, c.v);
            if (!m.insert(k2, v2, {}, kWait)) break;
            model[k2] = v2;
          }
        }
      }
      ASSERT_EQ(m.entries(), model.size());
      if (op % 64 == 0) {
        auto f = m.first(first_key, first_value, kWait);
        auto l = m.last(key, out, kWait);  // key is free to reuse here
        ASSERT_EQ(*f, !model.empty());
        ASSERT_EQ(*l, !model.empty());
        if (!model.empty()) {
          ASSERT_EQ(first_key, model.begin()->first);
          ASSERT_EQ(first_value, model.begin()->second);
          ASSERT_EQ(key, model.rbegin()->first);
          ASSERT_EQ(out, model.rbegin()->second);
        }
      }
      if (op % 4096 == 0) {
        ASSERT_EQ(raw(m).check(), "") << "op " << op;
      }
    }
    ASSERT_EQ(raw(m).check(), "");
  }
}

// Writers on several threads take turns (the version word is entered by compare-and-
// swap), readers on others see only whole values; the race checker watches it all.
TEST(BTreeMap, WritersOnThreadsTakeTurnsAndReadersSeeWholeValues) {
  ScratchDir dir;
  auto m = make(dir, 400, 8, 16);
  constexpr int kWriters = 3;
  const int rounds = quenlor::testing::kSanitized ? 3'000 : 30'000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> bad{0}, reads{0};
  std::vector<std::map<std::uint64_t, bool>> models(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rnd(w);
      Bytes out(16);
      for (int i = 0; i < rounds; ++i) {
        const std::uint64_t n = (rnd() % 600) * kWriters + w;  // each writer its own keys
        if (rnd() % 3 != 0) {
          if (m.insert(key_of(n, 8), value_of(n, 16), {}, kWait)) models[w][n] = true;
        } else if (auto r = m.remove(key_of(n, 8), out, kWait); r && *r) {
          if (out != value_of(n, 16)) bad.fetch_add(1);
          models[w].erase(n);
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rnd(100 + r);
      Bytes out(16), key(8);
      while (!done.load()) {
        const std::uint64_t n = rnd() % (600 * kWriters);
        if (auto g = m.get(key_of(n, 8), out, kWait); !g || (*g && out != value_of(n, 16))) bad.fetch_add(1);
        auto e = r == 0 ? m.first(key, out, kWait) : m.last(key, out, kWait);
        std::uint64_t k = 0;
        for (std::byte b : key) k = k << 8 | static_cast<std::uint8_t>(b);
        if (!e || (*e && out != value_of(k, 16))) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(raw(m).check(), "");
  std::size_t total = 0;
  for (const auto& model : models) {
    total += model.size();
    for (const auto& [n, _] : model) EXPECT_EQ(get(m, key_of(n, 8)), value_of(n, 16));
  }
  EXPECT_EQ(m.entries(), total);
}

// first and last a million times in one process while another inserts and removes:
// no crash, and every answer a key the writer uses, with its value.
TEST(BTreeMap, FirstAndLastBesideAWriterProcess) {
  ScratchDir dir;
  auto m = make(dir, 300, 4, 8);
  for (std::uint64_t n = 0; n < 200; ++n) insert(m, key_of(n * 3, 4), value_of(n * 3, 8));
  SharedWithChildren<std::atomic<bool>> stop;
  pid_t writer = fork_child([&] {
    auto mine = SharedBTreeMap::open(dir.file("map"), {300, 4, 8}, 0);
    if (!mine) return 2;
    std::mt19937_64 rnd(7);
    Bytes out(8);
    while (!stop->load()) {
      const std::uint64_t n = (rnd() % 1000) * 3;  // keys that are multiples of 3
      auto r = rnd() % 2 ? mine->insert(key_of(n, 4), value_of(n, 8), {}, kWait)
                         : mine->remove(key_of(n, 4), out, kWait);
      if (!r && r.error().code != Code::Full) return 3;
    }
    return 0;
  });
  const int calls = quenlor::testing::kSanitized ? 100'000 : 1'000'000;
  Bytes key(4), value(8);
  std::uint64_t wrong = 0, answered = 0;
  for (int i = 0; i < calls; ++i) {
    auto r = i % 2 ? m.last(key, value, kWait) : m.first(key, value, kWait);
    ASSERT_TRUE(r) << r.error().debug();
    if (!*r) continue;
    ++answered;
    std::uint64_t k = 0;
    for (std::byte b : key) k = k << 8 | static_cast<std::uint8_t>(b);
    if (k % 3 != 0 || k >= 3000 || value != value_of(k, 8)) ++wrong;
  }
  *stop = true;
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(answered, 0u);
  EXPECT_EQ(raw(m).check(), "");
}

// A child process inserting key 2 into the map of {10, 8, 8} at "map", its write
// pausing inside at `pause` (which counts itself into `inside`). Exits 0 once inserted.
namespace {
pid_t fork_inserter_pausing_inside(const ScratchDir& dir, std::atomic<int>& inside, void (*pause)()) {
  quenlor::testing::stopped_inside = &inside;
  return fork_child([&] {
    SharedBTreeMap::write_pause_for_tests = pause;
    auto mine = SharedBTreeMap::open(dir.file("map"), {10, 8, 8}, 0);
    return mine && mine->insert(key_of(2, 8), value_of(2, 8), {}, kWait) ? 0 : 2;
  });
}
}  // namespace

// A writer killed inside its write, its insert made (a split of the full root leaf):
// the first reader or writer to wait puts the tree back as the last whole write left
// it and everyone goes on; quick attempts meanwhile answer Busy.
TEST(BTreeMap, AWriterKilledInsideItsWriteIsRolledBack) {
  ScratchDir dir;
  auto m = make(dir, 10, 8, 8);
  for (std::uint64_t n = 10; n < 25; ++n) insert(m, key_of(n, 8), value_of(n, 8));  // one full leaf
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::kill_when_inside(fork_inserter_pausing_inside(dir, *inside, &quenlor::testing::stop_inside_write),
                                     *inside);

  Bytes key(8), value(8);
  EXPECT_EQ(m.get(key_of(10, 8), value, BTreeWait{}).error().code, Code::Busy);
  EXPECT_EQ(get(m, key_of(2, 8)), std::nullopt);
  EXPECT_EQ(m.entries(), 15u);
  EXPECT_EQ(m.nodes_used(), 1u);
  EXPECT_EQ(raw(m).check(), "");
  ASSERT_TRUE(m.first(key, value, kWait));
  EXPECT_EQ(key, key_of(10, 8));
  EXPECT_FALSE(insert(m, key_of(3, 8), value_of(3, 8)));
  EXPECT_EQ(raw(m).check(), "");
}

// A writer that kept no journal (it attached where there was none) killed inside its
// write: every call ends in WriterStalled rather than hang, and clear opens the map
// again.
TEST(BTreeMap, AWriteKeptInNoJournalStaysRefusedUntilCleared) {
  ScratchDir dir;
  auto m = make(dir, 10, 8, 8);
  insert(m, key_of(1, 8), value_of(1, 8));
  ASSERT_EQ(::unlink(dir.file("map.undo").c_str()), 0);
  SharedWithChildren<std::atomic<int>> inside;
  quenlor::testing::kill_when_inside(fork_inserter_pausing_inside(dir, *inside, &quenlor::testing::stop_inside_write),
                                     *inside);

  Bytes key(8), value(8);
  EXPECT_EQ(m.get(key_of(1, 8), value, kWait).error().code, Code::WriterStalled);
  EXPECT_EQ(m.first(key, value, kWait).error().code, Code::WriterStalled);
  EXPECT_EQ(m.insert(key_of(3, 8), value_of(3, 8), {}, kWait).error().code, Code::WriterStalled);
  EXPECT_TRUE(BTreeMapError{Code::WriterStalled}.debug().starts_with("WriterStalled: a writer stopped inside"));

  ASSERT_TRUE(m.clear(kWait));
  EXPECT_EQ(m.entries(), 0u);
  EXPECT_FALSE(insert(m, key_of(4, 8), value_of(4, 8)));
  EXPECT_EQ(get(m, key_of(4, 8)), value_of(4, 8));
}

// A writer process stopped (alive) inside its insert for longer than the stall limit:
// readers and writers wait for it, clear never takes its write over, and once it
// resumes its insert lands and the tree is whole.
TEST(BTreeMap, ALiveWriterStoppedInsideIsNeverTakenOver) {
  ScratchDir dir;
  auto m = make(dir, 10, 8, 8);
  insert(m, key_of(1, 8), value_of(1, 8));
  SharedWithChildren<std::atomic<int>> inside;
  pid_t writer = fork_inserter_pausing_inside(dir, *inside, &quenlor::testing::pause_inside_write);
  ASSERT_TRUE(quenlor::testing::wait_stopped(writer));

  quenlor::testing::StopAfter later(kSeqlockStallLimit + 300ms);
  const Interrupt stop(later);
  Bytes value(8);
  std::thread clear_in_vain([&] { EXPECT_EQ(m.clear(BTreeWait{&stop}).error().code, Code::Interrupted); });
  EXPECT_EQ(m.get(key_of(1, 8), value, BTreeWait{&stop}).error().code, Code::Interrupted);
  clear_in_vain.join();

  std::thread cleared([&] { EXPECT_TRUE(m.clear(kWait)); });  // waits, then goes in after the insert
  ::kill(writer, SIGCONT);
  EXPECT_EQ(wait_child(writer), 0);
  cleared.join();
  EXPECT_EQ(m.entries(), 0u);
  EXPECT_EQ(raw(m).check(), "");
  EXPECT_FALSE(insert(m, key_of(3, 8), value_of(3, 8)));
  EXPECT_EQ(get(m, key_of(3, 8)), value_of(3, 8));
}

// A damaged file (a count above 15, a child past the capacity, a cycle) is never read
// or written outside the mapping: readers and writers answer Corrupt.
TEST(BTreeMap, ADamagedFileAnswersCorrupt) {
  ScratchDir dir;
  for (int damage = 0; damage < 4; ++damage) {
    const std::string name = "damaged" + std::to_string(damage);
    auto m = make(dir, 8, 1, 1, name.c_str());
    for (std::uint64_t k = 1; k <= 40; ++k) insert(m, key_of(k, 1), key_of(k, 1));
    RawTree t = raw(m);
    const std::uint32_t root = t.root();
    std::byte* base = m.mapping().base();
    auto put32 = [&](std::uint64_t offset, std::uint32_t v) { std::memcpy(base + offset, &v, 4); };
    switch (damage) {
      case 0: put32(t.node(root), 200); break;                                                   // count
      case 1: put32(t.node(root) + m.geometry().children_offset(), 1'000'000); break;            // child index
      case 2: put32(t.node(root) + m.geometry().children_offset(), root); break;                 // a cycle
      case 3: put32(8, 9); break;                                                                 // root
    }
    Bytes key(1), value(1);
    auto code = [](auto r) { return r ? Code::Busy : r.error().code; };  // Busy: "answered"
    EXPECT_EQ(code(m.get(key_of(1, 1), value, kWait)), Code::Corrupt) << damage;
    EXPECT_EQ(code(m.first(key, value, kWait)), Code::Corrupt) << damage;
    EXPECT_EQ(code(m.insert(key_of(0, 1), key_of(0, 1), {}, kWait)), Code::Corrupt) << damage;
    EXPECT_EQ(code(m.remove(key_of(1, 1), value, kWait)), Code::Corrupt) << damage;
    ASSERT_TRUE(m.clear(kWait));
    EXPECT_FALSE(insert(m, key_of(5, 1), key_of(5, 1)));
  }
}

// A root that names a node never used (zeros: an inner node with no key) leads the
// removal's borrow-or-merge arithmetic below zero; the child it would then name is
// refused rather than read from past the node (the call crashed the process before).
TEST(BTreeMap, ARemovalThroughAnEmptyInnerNodeAnswersCorrupt) {
  ScratchDir dir;
  auto m = make(dir, 8, 1, 1, "empty-root");
  for (std::uint64_t k = 1; k <= 20; ++k) insert(m, key_of(k, 1), key_of(k, 1));
  const std::uint32_t unused = raw(m).nodes_used();
  ASSERT_LT(unused, 8u);
  std::memcpy(m.mapping().base() + 8, &unused, 4);
  Bytes value(1);
  auto removed = m.remove(key_of(1, 1), value, kWait);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, Code::Corrupt);
  ASSERT_TRUE(m.clear(kWait));
  EXPECT_FALSE(insert(m, key_of(5, 1), key_of(5, 1)));
}

// Writers killed at random points of a tight loop of inserts and removals (two hundred
// of them, a good share inside a write: inside a split, a merge or a borrow), while
// another process inserts and removes keys of its own and reads: after each death the
// file is a whole tree and every key holds what the last write a writer was told had
// landed left, or what the write under way left; the other process finishes with its
// keys as it left them, no call of its waiting for good.
TEST(BTreeMap, WritersKilledAtRandomPointsLoseOnlyTheirUnfinishedWrite) {
  using quenlor::testing::MapModel;
  using quenlor::testing::OwnKeys;
  using quenlor::testing::Survivor;
  ScratchDir dir;
  auto m = make(dir, 400, 8, 8);
  auto open = [&] { return SharedBTreeMap::open(dir.file("map"), {400, 8, 8}, 0); };
  auto number = [](const Bytes& b) {
    std::uint64_t n = 0;
    for (std::byte x : b) n = n << 8 | static_cast<std::uint8_t>(x);
    return n;
  };

  SharedWithChildren<Survivor> survivor;
  const pid_t worker = fork_child([&] {
    auto mine = open();
    if (!mine) return 2;
    std::mt19937_64 rnd(5);
    OwnKeys own;
    Bytes out(8), key(8);
    for (std::uint64_t n = 1; !survivor->stop.load(); ++n) {
      survivor->stand_still_when_held();
      const Bytes k = key_of(OwnKeys::key(n), 8);
      auto w = survivor->timed([&] {
        return own.removes(n) ? mine->remove(k, out, kWait) : mine->insert(k, key_of(n, 8), {}, kWait);
      });
      if (!w) return 3;
      own.landed(n);
      if (!survivor->timed([&] { return mine->get(key_of(rnd() % MapModel::kKeys, 8), out, kWait); })) return 4;
      if (!survivor->timed([&] { return mine->first(key, out, kWait); })) return 5;
    }
    return own.all_there([&](std::uint64_t k) -> std::optional<std::uint64_t> {
      auto found = mine->get(key_of(k, 8), out, kWait);
      if (!found || !*found) return std::nullopt;
      return number(out);
    }) ? 0 : 6;
  });

  auto step = [&](auto& mine, std::uint64_t i) {
    const Bytes key = key_of(MapModel::key(i), 8);
    Bytes out(8);
    return MapModel::after(i) ? mine->insert(key, key_of(i, 8), {}, kWait).has_value()
                              : mine->remove(key, out, kWait).has_value();
  };
  MapModel model;
  auto check = [&](std::uint64_t acked) {
    model.apply_to(acked);
    for (std::uint64_t k = 0; k < MapModel::kKeys; ++k) {
      auto value = get(m, key_of(k, 8));
      EXPECT_TRUE(model.agrees(k, value ? std::optional(number(*value)) : std::nullopt)) << "key " << k << " after " << acked;
    }
    survivor->at_rest([&] { EXPECT_EQ(raw(m).check(), ""); });
    return acked + 1;  // an operation done twice leaves what it left once
  };
  auto inside = [&] { return raw(m).at<std::uint64_t>(40) % 2 == 1; };
  const auto deaths = quenlor::testing::kill_writers(quenlor::testing::kWriterDeaths, open, step, inside, check);
  quenlor::testing::finish(*survivor, worker);
  quenlor::testing::expect_deaths(deaths);
}
