#include "vrel/containers/shared_handle_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/interrupt.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

namespace {
Bytes value_of(std::uint64_t handle, std::uint64_t salt) {
  Bytes v(16);
  std::memcpy(v.data(), &handle, 8);
  std::memcpy(v.data() + 8, &salt, 8);
  return v;
}
}  // namespace

TEST(HandleTable, HandlesGenerationsAndTheFreeList) {
  ScratchDir dir;
  auto t = SharedHandleTable::create_or_attach(dir.file("h"), 3);
  ASSERT_TRUE(t);
  const Bytes v{1, 2, 3};
  EXPECT_EQ(*t->take(v), 1ull << 32);
  EXPECT_EQ(*t->take(v), (1ull << 32) + 1);
  EXPECT_EQ(*t->take(v), (1ull << 32) + 2);
  EXPECT_EQ(t->take(v).error().code, HandleTableError::Code::Full);
  auto one = SharedHandleTable::create_or_attach(dir.file("one"), 1);
  const std::uint64_t first = *one->take(v);
  EXPECT_TRUE(one->remove(first));
  const std::uint64_t second = *one->take(Bytes{9});
  EXPECT_EQ(second, 3ull << 32);
  EXPECT_FALSE(one->get(first));
  EXPECT_FALSE(one->remove(first)) << "a stale release answers absent";
  EXPECT_EQ(*one->get(second), Bytes{9}) << "and leaves the new value in place";
  EXPECT_FALSE(one->get(0));
  EXPECT_FALSE(one->contains((1ull << 32) | 5));
  EXPECT_EQ(one->take(Bytes(45, 0)).error().code, HandleTableError::Code::PayloadTooLarge);
}

TEST(HandleTable, ThreadsNeverReadAnotherHandlesValue) {
  ScratchDir dir;
  auto t = SharedHandleTable::create_or_attach(dir.file("h"), 64);
  ASSERT_TRUE(t);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (std::uint64_t k = 0; k < 6; ++k) {
    threads.emplace_back([&, k] {
      std::vector<std::uint64_t> gone;  // this thread's removed handles: stale for good
      for (std::uint64_t n = 0; n < 20000; ++n) {
        auto h = t->take(value_of(k, n));
        if (!h) continue;
        // Stale releases race the owners' reads and releases: they must change nothing.
        if (!gone.empty() && t->remove(gone[n % gone.size()])) wrong = true;
        auto got = t->get(*h);
        if (!got || *got != value_of(k, n)) wrong = true;
        auto removed = t->remove(*h);
        if (!removed || *removed != value_of(k, n)) wrong = true;
        if (gone.size() < 64) gone.push_back(*h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(t->len(), 0u);
}

TEST(HandleTable, ForgedFreeListsAreRefusedNotFollowed) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  ASSERT_TRUE(SharedHandleTable::create_or_attach(path, 4));
  auto poke32 = [&](std::streamoff offset, std::uint32_t v) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(&v), 4);
  };
  poke32(16, 4);  // the head at the capacity
  EXPECT_EQ(SharedHandleTable::open(path, 4).error(), HandleTableError::layout_mismatch());
  poke32(16, 0);
  poke32(64 + 8, 1000);  // slot 0's next-free link far past the table
  auto t = SharedHandleTable::open(path, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->take(Bytes{1}).error(), HandleTableError::layout_mismatch());
  EXPECT_EQ(t->len(), 0u);
}

TEST(HandleTable, GenerationWrapsThroughAPokedFile) {
  ScratchDir dir;
  const std::string path = dir.file("h");
  auto t = SharedHandleTable::create_or_attach(path, 1);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::uint32_t g = 0xFFFFFFFE;  // free, just below the wrap
    f.seekp(64);
    f.write(reinterpret_cast<const char*>(&g), 4);
  }
  const std::uint64_t h = *t->take(Bytes{7});
  EXPECT_EQ(h >> 32, 0xFFFFFFFFu);
  EXPECT_TRUE(t->remove(h));
  EXPECT_EQ(*t->take(Bytes{8}) >> 32, 1u) << "0xFFFFFFFF wraps to 0, and the next take is generation 1";
}

// A reset of the same capacity stopped part way leaves a whole table: the entries of
// the slots it reached removed, those after kept and counted, the free list running
// through the slots it reached only. A build so stopped leaves no file.
TEST(HandleTable, AResetOrBuildStoppedPartWay) {
  ScratchDir dir;
  constexpr std::uint64_t kSlots = 1 << 21;  // rewritten in well over the pacer's period
  const std::string path = dir.file("h");
  std::vector<std::uint64_t> handles;
  {
    auto t = SharedHandleTable::create_or_attach(path, kSlots);
    ASSERT_TRUE(t);
    for (std::uint64_t i = 0; i < kSlots; ++i) handles.push_back(*t->take(value_of(i, 1)));
    // Every fourth slot free again, so free slots lie past wherever the reset stops.
    for (std::uint64_t i = 0; i < kSlots; i += 4) ASSERT_TRUE(t->remove(handles[i]));
  }
  auto always = [] { return true; };
  const Interrupt stop(always);
  {
    const AmbientInterrupt ambient(stop);
    EXPECT_EQ(SharedHandleTable::reset(path, kSlots).error(), HandleTableError::io(IoErrorKind::Interrupted));
    EXPECT_EQ(SharedHandleTable::create_or_attach(dir.file("new"), kSlots).error(),
              HandleTableError::io(IoErrorKind::Interrupted));
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"h"});

  auto t = SharedHandleTable::open(path, kSlots);
  ASSERT_TRUE(t);
  std::uint64_t reached = 0;  // the first slot whose entry is kept
  while (reached < kSlots && (reached % 4 == 0 || !t->contains(handles[reached]))) ++reached;
  ASSERT_GT(reached, 0u);
  ASSERT_LT(reached, kSlots) << "the reset ran to its end";
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    const bool live = i % 4 != 0 && i >= reached;
    ASSERT_EQ(t->contains(handles[i]), live) << i;
    if (live) {
      ++kept;
      if (i % 4099 == 1) {
        EXPECT_EQ(*t->get(handles[i]), value_of(i, 1));
      }
    }
  }
  EXPECT_EQ(t->len(), kept);
  // The free list is the slots reached, in order; the free slots after them wait for
  // the next reset. A kept entry removed gives its slot back.
  std::uint64_t taken = 0;
  while (auto h = t->take(Bytes{7})) EXPECT_EQ(*h & 0xFFFFFFFF, taken++);
  EXPECT_GE(taken, reached - 1);
  EXPECT_LE(taken, reached);
  EXPECT_EQ(t->len(), kept + taken);
  const std::uint64_t last = handles[kSlots - 1];
  ASSERT_TRUE(t->remove(last));
  EXPECT_EQ(*t->take(Bytes{8}) & 0xFFFFFFFF, kSlots - 1);

  // Unstopped, the reset empties it all again.
  auto again = SharedHandleTable::reset(path, kSlots);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), 0u);
  EXPECT_FALSE(again->contains(handles[kSlots - 2]));
}
