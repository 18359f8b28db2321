/*
 * Checks a file of fixed-size slots shared between mappings and processes: which layouts it
 * accepts, where the slots begin, how indexes are handed out and reused, and what is refused. The
 * tests work on paths in a scratch directory and allocate through the handle they get back. The
 * free list and the count live in the file, so a second mapping of the path, or the parent once
 * its children have exited, sees the same state.
 */
#include "vrel/files/shared_region.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"

using namespace quenlor;
using namespace quenlor::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::byte> filled(std::size_t n, int v) { return std::vector<std::byte>(n, std::byte(v)); }

}  // namespace

TEST(SharedRegion, LayoutsTheFormatCannotHoldTouchNothing) {
  ScratchDir dir;
  // The fields are capacity, slot size, alignment and tag. Zero is refused for each of the first
  // three, an alignment must be a power of two, so 3 fails, and 1 << 32 is one more than 32 bits
  // can hold.
  const RegionLayout bad[] = {
      {0, 8, 1, 0},           {4, 0, 1, 0},          {4, 8, 3, 0}, {4294967295, 1, 1, 0},
      {4, 8, 0, 0},           {4, 1ull << 32, 1, 0}, {4, 8, 1ull << 32, 0},
      {1ull << 31, 1, 1, 0},  // the data offset would not fit its u32 field
  };
  for (const RegionLayout& l : bad) {
    EXPECT_EQ(SharedRegion::create_or_attach(dir.file("r"), l).error(), RegionError::layout_mismatch())
        << l.capacity << " " << l.slot_size << " " << l.alignment;
  }
  // The refusal has to come before the file is created, or a bad layout would leave an entry
  // behind.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(SharedRegion, GeometryAllocationAndBounds) {
  ScratchDir dir;
  std::string path = dir.file("r");
  auto r = SharedRegion::create_or_attach(path, {2, 8, 1, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_offset(), 72u);
  // The slots follow the data offset without a gap: 72 + 2 * 8 = 88.
  EXPECT_EQ(file_size(path), 88u);
  // The offset 72 is rounded up to the alignment: 64 gives 128, while 1 and 8 leave it at 72.
  EXPECT_EQ(SharedRegion::create_or_attach(dir.file("a64"), {2, 8, 64, 0})->data_offset(), 128u);

  // allocate wants exactly the slot size: 7 bytes for a slot of 8 are refused, under the same
  // error that set gives for 9.
  EXPECT_EQ(r->allocate(filled(7, 1)).error(), RegionError::payload_too_large());
  EXPECT_EQ(*r->allocate(filled(8, 1)), 0u);
  EXPECT_EQ(*r->allocate(filled(8, 2)), 1u);
  EXPECT_EQ(r->allocate(filled(8, 3)).error(), RegionError::full());
  EXPECT_EQ(r->used(), 2u);

  std::vector<std::byte> out(8);
  ASSERT_TRUE(r->get(1, out));
  EXPECT_EQ(out, filled(8, 2));
  EXPECT_EQ(r->get(2, out).error(), RegionError::invalid_ptr());
  EXPECT_EQ(r->get(0xFFFFFFFF, out).error(), RegionError::invalid_ptr());
  EXPECT_EQ(r->set(2, filled(1, 0)).error(), RegionError::invalid_ptr());  // the index is checked first
  EXPECT_EQ(r->set(1, filled(9, 0)).error(), RegionError::payload_too_large());

  // Another alignment with the same data offset attaches; another tag does not.
  EXPECT_TRUE(SharedRegion::create_or_attach(path, {2, 8, 8, 0}));
  EXPECT_EQ(SharedRegion::create_or_attach(path, {2, 8, 1, 5}).error(), RegionError::layout_mismatch());
  EXPECT_EQ(SharedRegion::open(path, {2, 8, 128, 0}).error(), RegionError::layout_mismatch());
}

TEST(SharedRegion, FreeListReusesSlotsAndCountsThem) {
  ScratchDir dir;
  auto r = SharedRegion::create_or_attach(dir.file("r"), {4, 4, 1, 0});
  ASSERT_TRUE(r);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r->take_slot());
  // The free list works last in, first out: 2 goes back before 0, so 0 comes out first and then 2.
  r->give_back(2);
  r->give_back(0);
  EXPECT_EQ(r->used(), 2u);
  EXPECT_EQ(*r->take_slot(), 0u);
  EXPECT_EQ(*r->take_slot(), 2u);
  EXPECT_EQ(r->take_slot().error(), RegionError::full());
  EXPECT_EQ(r->used(), 4u);
}

// A corrupt head (an index past the slots, written by another process) is refused
// instead of being followed out of the mapping.
TEST(SharedRegion, CorruptFreeListHeadIsRefused) {
  ScratchDir dir;
  auto r = SharedRegion::create_or_attach(dir.file("r"), {4, 4, 1, 0});
  ASSERT_TRUE(r);
  auto raw = open_existing(dir.file("r"), file_kinds::region(4, 4, 1, 0));
  ASSERT_TRUE(raw);
  store_u64(raw->bytes(), 24, 0x1'0000'1000ull);  // slot 4096 of 4
  EXPECT_EQ(r->take_slot().error(), RegionError::layout_mismatch());
  EXPECT_EQ(r->used(), 0u);
}

// Four processes of two threads each allocate until full: every slot is handed out
// exactly once.
TEST(SharedRegion, ProcessesAllocatingUntilFullGetDistinctSlots) {
  ScratchDir dir;
  std::string path = dir.file("r");
  constexpr std::uint32_t kCapacity = 20000;
  constexpr int kProcesses = 4, kThreads = 2;
  struct Board {
    std::atomic<int> ready;
    // One row for each thread, numbered p * 2 + t from 0 to 7, so no two threads write the same
    // entry. A row has room for the whole capacity in case one thread gets it all.
    std::uint32_t got[kProcesses * kThreads][kCapacity];
    std::uint32_t count[kProcesses * kThreads];
  };
  SharedWithChildren<Board> board;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(fork_child([&, p] {
      auto r = SharedRegion::create_or_attach(path, {kCapacity, 8, 8, 3});
      if (!r) return 10;
      board->ready.fetch_add(1);
      while (board->ready.load() < kProcesses) std::this_thread::yield();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const int me = p * kThreads + t;
          for (;;) {
            std::uint64_t stamp = static_cast<std::uint64_t>(me);
            auto index = r->allocate(std::as_bytes(std::span(&stamp, 1)));
            if (!index) break;
            board->got[me][board->count[me]++] = *index;
          }
        });
      }
      for (auto& t : threads) t.join();
      return 0;
    }));
  }
  for (pid_t c : children) EXPECT_EQ(wait_child(c), 0);

  auto r = SharedRegion::create_or_attach(path, {kCapacity, 8, 8, 3});
  ASSERT_TRUE(r);
  std::set<std::uint32_t> all;
  std::size_t total = 0;
  for (int me = 0; me < kProcesses * kThreads; ++me) {
    total += board->count[me];
    for (std::uint32_t i = 0; i < board->count[me]; ++i) {
      all.insert(board->got[me][i]);
      std::uint64_t stamp;
      std::memcpy(&stamp, r->slot(board->got[me][i])->data(), 8);
      EXPECT_EQ(stamp, static_cast<std::uint64_t>(me));
    }
  }
  EXPECT_EQ(total, kCapacity);
  EXPECT_EQ(all.size(), kCapacity);
  // 20000 different indexes with a highest of 19999 can only be 0 to 19999, with no gap.
  EXPECT_EQ(*all.rbegin(), kCapacity - 1);
  EXPECT_EQ(r->used(), kCapacity);
}
