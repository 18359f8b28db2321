// The shared graph: list order, removal, reuse, refusals, bounded walks over damaged
// lists, and writers and readers in other processes (odd and even node capacities).
#include "vrel/containers/shared_graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {
constexpr std::uint32_t kNone = SharedGraph::kNone;

std::vector<std::uint32_t> edge_indexes(const SharedGraph& g, std::uint32_t node) {
  std::vector<std::uint32_t> out;
  for (const GraphEdge& e : g.neighbors(node)) out.push_back(e.index);
  return out;
}

// The u32 word `word` of record `index` of a region (a test pokes the file through it).
std::atomic_ref<std::uint32_t> record_word(const SharedRegion& r, std::uint32_t index, int word) {
  return std::atomic_ref<std::uint32_t>(reinterpret_cast<std::uint32_t*>(r.slots().data() + 16 * index)[word]);
}
}  // namespace

TEST(SharedGraph, ListsRemovalReuseAndRefusals) {
  ScratchDir dir;
  auto g = SharedGraph::create_or_attach(dir.file("g"), 5, 3);
  ASSERT_TRUE(g) << g.error().debug();
  EXPECT_EQ(g->node_count(), 0u);
  const std::uint32_t a = *g->add_node(100), b = *g->add_node(200);
  EXPECT_EQ(g->out_degree(a), 0u);
  EXPECT_TRUE(g->neighbors(a).empty());
  const std::uint32_t e0 = *g->add_edge(a, b, 1), e1 = *g->add_edge(a, b, 2), e2 = *g->add_edge(a, a, 3);
  EXPECT_EQ(g->neighbors(a), (std::vector<GraphEdge>{{e2, a, 3}, {e1, b, 2}, {e0, b, 1}}));
  EXPECT_EQ(g->add_edge(a, b, 4).error(), GraphError::of(RegionError::full()));
  EXPECT_EQ(g->edge_count(), 3u);

  EXPECT_EQ(g->remove_edge(a, e1), 2u);  // an older edge
  EXPECT_EQ(edge_indexes(*g, a), (std::vector<std::uint32_t>{e2, e0}));
  EXPECT_EQ(g->remove_edge(a, e1), std::nullopt);
  EXPECT_EQ(g->remove_edge(a, e2), 3u);  // the newest
  EXPECT_EQ(edge_indexes(*g, a), (std::vector<std::uint32_t>{e0}));
  EXPECT_EQ(g->out_degree(a), 1u);
  EXPECT_EQ(g->remove_edge(b, e0), std::nullopt);  // not b's edge
  EXPECT_EQ(*g->add_edge(b, a, 9), e2);            // the most recently freed slot comes back
  EXPECT_EQ(g->edge_count(), 2u);

  for (auto [s, t] : {std::pair{kNone, a}, std::pair{a, kNone}, std::pair{a, 5u}}) {
    EXPECT_EQ(g->add_edge(s, t, 1).error().code, GraphError::Code::InvalidNode);
  }
  EXPECT_EQ(g->node_value(kNone), std::nullopt);
  EXPECT_EQ(g->out_degree(5), std::nullopt);
  EXPECT_TRUE(g->neighbors(kNone).empty());
  EXPECT_EQ(g->remove_edge(kNone, e0), std::nullopt);

  // A node slot never handed out (all zeros) never leads into edge 0's list.
  EXPECT_TRUE(g->neighbors(4).empty());
  EXPECT_EQ(g->remove_edge(4, e0), std::nullopt);
  EXPECT_EQ(edge_indexes(*g, a), (std::vector<std::uint32_t>{e0}));

  EXPECT_EQ(SharedGraph::open(dir.file("g"), 5, 4).error(), GraphError::layout_mismatch());
  EXPECT_EQ(SharedGraph::create_or_attach(dir.file("g"), 6, 3).error(), GraphError::layout_mismatch());
  EXPECT_EQ(SharedGraph::open(dir.file("none"), 5, 3).error(), GraphError::io(IoErrorKind::NotFound));
}

TEST(SharedGraph, CapacitiesAndPathsRefusedBeforeAnyFile) {
  ScratchDir dir;
  EXPECT_EQ(SharedGraph::create_or_attach(dir.file("g"), 0xFFFFFFFFull, 4).error().code,
            GraphError::Code::CapacityTooLarge);
  EXPECT_EQ(SharedGraph::create_or_attach(dir.file("g"), 1'073'741'808, 4).error(), GraphError::layout_mismatch());
  EXPECT_EQ(SharedGraph::create_or_attach(dir.file("g"), 4, 1'073'741'808).error(), GraphError::layout_mismatch());
  EXPECT_EQ(SharedGraph::create_or_attach("/", 4, 4).error(), GraphError::io(IoErrorKind::InvalidInput));
  EXPECT_TRUE(dir.entries().empty());
  // The last capacity whose data offset fits is accepted (checked without building it).
  EXPECT_EQ(64 + 4 * std::uint64_t{1'073'741'807}, 0xFFFFFFFCull);
  // A max_edges past u32 is refused once the node file is made; the node file stays.
  EXPECT_EQ(SharedGraph::create_or_attach(dir.file("g"), 3, 0xFFFFFFFFull).error().code,
            GraphError::Code::CapacityTooLarge);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"g.nodes.bin"});
  // An odd capacity: records at 4 modulo 8, the file 64 + 20 n bytes.
  auto odd = SharedGraph::create_or_attach(dir.file("odd"), 7, 3);
  ASSERT_TRUE(odd);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("odd.nodes.bin")), 64u + 20 * 7);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(odd->node_region().slots().data()) % 8, 4u);
  const std::uint32_t n = *odd->add_node(~std::uint64_t{0} - 1);
  ASSERT_TRUE(odd->add_edge(n, n, 0x1234'5678'9ABC'DEF0ull));
  EXPECT_EQ(odd->node_value(n), ~std::uint64_t{0} - 1);
  EXPECT_EQ(odd->neighbors(n).at(0).value, 0x1234'5678'9ABC'DEF0ull);
}

// A list that loops (as unserialised writers or a damaged file can leave it): the walks
// of neighbors and remove_edge both end.
TEST(SharedGraph, LoopingListStillEnds) {
  ScratchDir dir;
  auto g = SharedGraph::create_or_attach(dir.file("g"), 2, 4);
  ASSERT_TRUE(g);
  const std::uint32_t a = *g->add_node(1);
  const std::uint32_t e0 = *g->add_edge(a, a, 10), e1 = *g->add_edge(a, a, 11);
  record_word(g->edge_region(), e0, 3).store(e1);  // e1 -> e0 -> e1 -> ...
  EXPECT_EQ(g->neighbors(a).size(), 4u);           // bounded by max_edges
  EXPECT_EQ(g->remove_edge(a, 3), std::nullopt);   // not in the loop: the walk gives up
  record_word(g->edge_region(), e0, 3).store(77);  // an index past max_edges
  EXPECT_EQ(edge_indexes(*g, a), (std::vector<std::uint32_t>{e1, e0}));
}

// One writer per source node adds and removes edges while readers walk: no walk reaches a
// record that was never written, and at rest every degree equals its list's length.
void writers_and_readers(std::uint64_t max_nodes) {
  ScratchDir dir;
  const std::string path = dir.file("g");
  constexpr std::uint32_t kWriters = 4;
  const std::uint64_t max_edges = 4096;
  {
    auto g = SharedGraph::create_or_attach(path, max_nodes, max_edges);
    ASSERT_TRUE(g);
    for (std::uint32_t i = 0; i < kWriters; ++i) ASSERT_EQ(*g->add_node(i + 1), i);
  }
  struct Shared {
    std::atomic<int> writers_done{0};
    std::atomic<std::uint64_t> bad{0}, seen{0};
  };
  SharedWithChildren<Shared> shared;
  const int rounds = quenlor::testing::kSanitized ? 2000 : 20'000;
  std::vector<pid_t> pids;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    pids.push_back(fork_child([&, w] {
      auto g = SharedGraph::open(path, max_nodes, max_edges);
      if (!g) return 2;
      std::vector<std::uint32_t> mine;
      for (int r = 0; r < rounds; ++r) {
        const std::uint32_t target = (w + static_cast<std::uint32_t>(r)) % kWriters;
        // Values never 0, and they name their source and target.
        auto e = g->add_edge(w, target, (std::uint64_t{w + 1} << 32) | (target + 1));
        if (e) mine.push_back(*e);
        if (mine.size() > 64) {
          const std::size_t k = static_cast<std::size_t>(r) * 7919 % mine.size();
          if (!g->remove_edge(w, mine[k])) return 3;
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
        }
      }
      shared->writers_done.fetch_add(1);
      return 0;
    }));
  }
  for (int reader = 0; reader < 4; ++reader) {
    pids.push_back(fork_child([&] {
      auto g = SharedGraph::open(path, max_nodes, max_edges);
      if (!g) return 2;
      while (shared->writers_done.load() < static_cast<int>(kWriters)) {
        for (std::uint32_t s = 0; s < kWriters; ++s) {
          for (const GraphEdge& e : g->neighbors(s)) {
            shared->seen.fetch_add(1);
            // A written record: both halves of every value written are non-zero, and every
            // target names a node. (A walk that races the removal of an edge and the reuse of
            // its slot may meet the slot mid-rewrite, its fields from both edges: the records
            // keep no version. It still never meets a record nobody wrote.)
            if ((e.value >> 32) == 0 || (e.value & 0xFFFFFFFF) == 0 || e.target >= kWriters) shared->bad.fetch_add(1);
          }
        }
      }
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_child(pid, std::chrono::seconds(120)), 0);
  EXPECT_EQ(shared->bad.load(), 0u);
  EXPECT_GT(shared->seen.load(), 0u);
  auto g = SharedGraph::open(path, max_nodes, max_edges);
  ASSERT_TRUE(g);
  std::uint64_t listed = 0;
  for (std::uint32_t s = 0; s < kWriters; ++s) {
    const auto edges = g->neighbors(s);
    EXPECT_EQ(g->out_degree(s), edges.size()) << s;
    for (const GraphEdge& e : edges) EXPECT_EQ(e.value >> 32, s + 1u);
    listed += edges.size();
  }
  EXPECT_EQ(g->edge_count(), listed);
}

TEST(SharedGraph, WriterPerNodeAndReadersAcrossProcesses) { writers_and_readers(16); }
TEST(SharedGraph, WriterPerNodeAndReadersAcrossProcessesOddCapacity) { writers_and_readers(17); }

// The same on threads (under ThreadSanitizer too): one writer thread per node, readers.
TEST(SharedGraph, WriterPerNodeAndReadersOnThreads) {
  ScratchDir dir;
  auto g = SharedGraph::create_or_attach(dir.file("g"), 5, 512);
  ASSERT_TRUE(g);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g->add_node(static_cast<std::uint64_t>(i)));
  std::atomic<int> done{0}, bad{0};
  std::vector<std::thread> threads;
  for (std::uint32_t w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < 20'000; ++r) {
        auto e = g->add_edge(w, w, 7);
        if (e && r % 2) (void)g->remove_edge(w, *e);
      }
      done.fetch_add(1);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (done.load() < 3) {
        for (std::uint32_t s = 0; s < 3; ++s) {
          for (const GraphEdge& e : g->neighbors(s)) bad += e.value != 7;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(g->out_degree(s), g->neighbors(s).size());
}
