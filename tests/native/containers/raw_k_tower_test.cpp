// The tower: paths checked level by level, refusals naming their level, what a full level
// leaves behind, and a reader process against a writer rewriting the top place it reads.
#include "vrel/containers/raw_k_tower.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;
using quenlor::testing::wait_for_progress;

namespace {
constexpr std::uint32_t kNil = RawKTower::kNil;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string read(const RawKTower& t, std::span<const std::uint32_t> path) {
  std::string out(t.value_size(), '\0');
  auto got = t.get(path, std::as_writable_bytes(std::span(out.data(), out.size())));
  return got ? out : got.error().debug();
}

std::vector<TowerLevel> levels(const ScratchDir& dir, std::initializer_list<std::uint64_t> capacities) {
  std::vector<TowerLevel> out;
  int i = 0;
  for (std::uint64_t c : capacities) out.push_back({dir.file("level" + std::to_string(i++)), c});
  return out;
}
}  // namespace

TEST(RawKTower, DepthOnePathsAndSizes) {
  ScratchDir dir;
  EXPECT_EQ(RawKTower::create_or_attach(dir.file("t"), 16, 0, {}).error(), TowerError::wrong_size(1, 0));
  EXPECT_TRUE(dir.entries().empty());
  auto t = RawKTower::create_or_attach(dir.file("t"), 16, 8, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->depth(), 1u);
  const auto path = *t->append(bytes("12345678"));
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(read(*t, path), "12345678");
  const std::vector<std::uint32_t> two{path[0], 0};
  EXPECT_EQ(read(*t, two), "WrongSize { expected: 1, found: 2 }");
  const auto other = *t->insert_at_top(0, bytes("abcdefgh"));  // no link level: a fresh place
  EXPECT_EQ(read(*t, other), "abcdefgh");
  EXPECT_EQ(read(*t, path), "12345678");
  EXPECT_EQ(t->append(bytes("123")).error(), TowerError::wrong_size(8, 3));
  EXPECT_EQ(t->len(), 2u);
  const std::vector<std::uint32_t> nil{kNil}, far{16};
  EXPECT_EQ(read(*t, nil), "NilAtLevel(0)");
  EXPECT_EQ(read(*t, far), "Region(InvalidPtr)");
}

TEST(RawKTower, LinkLevelsCheckEveryStep) {
  ScratchDir dir;
  const auto lv = levels(dir, {4, 8});
  auto t = RawKTower::create_or_attach(dir.file("t"), 16, 4, lv);
  ASSERT_TRUE(t) << t.error().debug();
  EXPECT_EQ(t->depth(), 3u);
  const auto a = *t->append(bytes("aaaa")), b = *t->append(bytes("bbbb"));
  EXPECT_EQ(read(*t, a), "aaaa");
  EXPECT_EQ(read(*t, b), "bbbb");
  const auto c = *t->insert_at_top(a[0], bytes("cccc"));
  EXPECT_EQ(c[0], a[0]);
  EXPECT_EQ(read(*t, c), "cccc");
  EXPECT_EQ(read(*t, a), "BrokenAtLevel(1)");
  std::vector<std::uint32_t> wrong = b;
  wrong[2] = c[2];
  EXPECT_EQ(read(*t, wrong), "BrokenAtLevel(2)");
  wrong = b;
  wrong[2] = kNil;
  EXPECT_EQ(read(*t, wrong), "NilAtLevel(2)");
  wrong = b;
  wrong[0] = 4;
  EXPECT_EQ(read(*t, wrong), "Region(InvalidPtr)");

  // A top place out of range: the value and the lower places stay taken, unreachable.
  const std::uint64_t before = t->len();
  EXPECT_EQ(t->insert_at_top(4, bytes("dddd")).error(), TowerError::of(RegionError::invalid_ptr()));
  EXPECT_EQ(t->len(), before + 1);
  // Level 0 full (4 places, two taken by appends): append fails there before any value.
  ASSERT_TRUE(t->append(bytes("eeee")));
  ASSERT_TRUE(t->append(bytes("ffff")));
  const std::uint64_t full = t->len();
  EXPECT_EQ(t->append(bytes("gggg")).error(), TowerError::of(RegionError::full()));
  EXPECT_EQ(t->len(), full);

  EXPECT_EQ(RawKTower::open(dir.file("t"), 16, 4, levels(dir, {4, 9})).error(),
            TowerError::of(RegionError::layout_mismatch()));
  EXPECT_EQ(RawKTower::open(dir.file("missing"), 16, 4, {}).error(),
            TowerError::of(RegionError::io(IoErrorKind::NotFound)));
  auto again = RawKTower::open(dir.file("t"), 16, 4, lv);
  ASSERT_TRUE(again);
  EXPECT_EQ(read(*again, c), "cccc");
}

// A reader process resolves paths while a writer process keeps rewriting their top
// place: the first path, and the newest one the writer announced. Every answer is that
// path's own value or BrokenAtLevel(1); never other bytes.
TEST(RawKTower, ReaderAgainstInsertAtTopAcrossProcesses) {
  ScratchDir dir;
  const auto lv = levels(dir, {4, 4096});
  constexpr int kWrites = 4000;
  std::vector<std::uint32_t> first;
  {
    auto t = RawKTower::create_or_attach(dir.file("t"), 8192, 16, lv);
    ASSERT_TRUE(t);
    first = *t->append(bytes("value-000000000!"));
  }
  struct Shared {
    std::atomic<int> ready{0}, done{0};
    std::atomic<std::uint64_t> newest{0};  // the writer's last path below the top, and its number
    std::atomic<std::uint64_t> answered{0};  // the reader's checked answers about the newest path
  };
  SharedWithChildren<Shared> shared;
  auto value_of = [](int i) {
    char v[17];
    std::snprintf(v, sizeof v, "value-%09d!", i);
    return std::string(v, 16);
  };
  pid_t writer = fork_child([&] {
    auto t = RawKTower::open(dir.file("t"), 8192, 16, lv);
    if (!t) return 2;
    while (shared->ready.load() == 0) std::this_thread::yield();
    for (int i = 1; i < kWrites; ++i) {
      auto path = t->insert_at_top(first[0], bytes(value_of(i)));
      if (!path) return 3;
      // Places are at most 4096 and 8192, numbers below 2^16: one word carries all three.
      shared->newest.store(std::uint64_t(i) << 32 | std::uint64_t((*path)[1]) << 16 | (*path)[2]);
      // A reader the scheduler kept off its core would find the writes all done: every
      // 500 writes, let it answer about one of them before going on.
      if (i % 500 == 1) wait_for_progress(shared->answered, shared->answered.load(), 1);
    }
    shared->done.store(1);
    return 0;
  });
  pid_t reader = fork_child([&] {
    auto t = RawKTower::open(dir.file("t"), 8192, 16, lv);
    if (!t) return 2;
    shared->ready.store(1);
    while (shared->done.load() == 0) {
      const std::string old = read(*t, first);
      if (old != value_of(0) && old != "BrokenAtLevel(1)") return 4;
      const std::uint64_t w = shared->newest.load();
      if (w == 0) continue;
      const std::vector<std::uint32_t> path{first[0], std::uint32_t(w >> 16 & 0xFFFF), std::uint32_t(w & 0xFFFF)};
      const std::string got = read(*t, path);
      if (got != value_of(int(w >> 32)) && got != "BrokenAtLevel(1)") return 5;
      shared->answered.fetch_add(1);
    }
    return shared->answered.load() > 0 ? 0 : 6;
  });
  EXPECT_EQ(wait_child(writer), 0);
  EXPECT_EQ(wait_child(reader), 0);
}

// Appends and reads on threads (under ThreadSanitizer too): every path answers its value.
TEST(RawKTower, ThreadsAppendAndRead) {
  ScratchDir dir;
  auto t = RawKTower::create_or_attach(dir.file("t"), 4096, 8, levels(dir, {4096, 4096}));
  ASSERT_TRUE(t);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        char value[9];
        std::snprintf(value, sizeof value, "%d%07d", w, i);
        auto path = t->append(bytes(std::string_view(value, 8)));
        if (!path || read(*t, *path) != std::string_view(value, 8)) bad.fetch_add(1);
        if (path && i % 8 == 0) (void)t->insert_at_top((*path)[0], bytes("rewrite!"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(t->len(), 4u * 500 + 4 * 63);
}
