#include "vrel/containers/shared_handle_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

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
