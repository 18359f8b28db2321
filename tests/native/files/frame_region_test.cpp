#include "vrel/files/frame_region.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::wait_child;

namespace {

const AttachError kLayout = AttachError::layout_mismatch();

std::string shm_key(const char* what) { return "test-" + std::to_string(::getpid()) + "-frames-" + what; }

// Each block's owner is recorded at byte 8 (the first 4 bytes link free blocks).
std::atomic_ref<std::uint32_t> owner_tag(const FrameRegion& r, std::uint32_t block) {
  return std::atomic_ref(*reinterpret_cast<std::uint32_t*>(r.block(block) + 8));
}

// Allocates and frees `rounds` times, holding up to four blocks at once, and counts
// every block that was found already tagged with another owner.
int churn(FrameRegion& region, std::uint32_t me, int rounds) {
  std::mt19937 rng(me);
  std::vector<std::uint32_t> held;
  int collisions = 0;
  for (int i = 0; i < rounds; ++i) {
    if (held.size() < 4 && (held.empty() || rng() % 2 == 0)) {
      auto block = region.allocate();
      if (!block) continue;
      std::uint32_t none = 0;
      if (!owner_tag(region, *block).compare_exchange_strong(none, me)) ++collisions;
      held.push_back(*block);
    } else {
      const std::size_t pick = rng() % held.size();
      const std::uint32_t block = held[pick];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
      std::uint32_t mine = me;
      if (!owner_tag(region, block).compare_exchange_strong(mine, 0)) ++collisions;
      region.free(block);
    }
  }
  for (std::uint32_t block : held) {
    owner_tag(region, block).store(0);
    region.free(block);
  }
  return collisions;
}

}  // namespace

TEST(FrameRegion, RefusesSizesTheFormatCannotHold) {
  ScratchDir dir;
  struct Case {
    std::uint64_t block_size, block_count;
  };
  for (Case c : {Case{12, 4}, Case{4, 4}, Case{0, 4}, Case{8, 0}, Case{8, 4294967295}}) {
    EXPECT_EQ(frame_region_create_file(dir.file("r"), c.block_size, c.block_count).error(), kLayout);
    EXPECT_EQ(frame_region_create_anonymous(c.block_size, c.block_count).error(), kLayout);
    EXPECT_EQ(frame_region_open_file(dir.file("r"), c.block_size, c.block_count).error(), kLayout);
  }
  EXPECT_TRUE(dir.entries().empty()) << "nothing is created for refused sizes";
  // Representable sizes whose total is not: refused before any file is extended.
  const AttachError invalid = AttachError::io(IoErrorKind::InvalidInput);
  EXPECT_EQ(frame_region_create_file(dir.file("r"), std::uint64_t{1} << 62, 4).error(), invalid);
  EXPECT_EQ(frame_region_create_anonymous(std::uint64_t{1} << 62, 4).error(), invalid);
  EXPECT_EQ(frame_region_open_file(dir.file("r"), std::uint64_t{1} << 62, 4).error(), kLayout);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(FrameRegion, AllocatesBumpThenFreeListLastInFirstOut) {
  auto r = frame_region_create_anonymous(16, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->allocate(), 0u);
  EXPECT_EQ(r->allocate(), 1u);
  EXPECT_EQ(r->allocate(), 2u);
  EXPECT_EQ(r->allocate(), std::nullopt);
  r->free(7);  // beyond the count: ignored
  EXPECT_EQ(r->allocate(), std::nullopt);
  r->free(0);
  r->free(2);
  EXPECT_EQ(r->allocate(), 2u);
  EXPECT_EQ(r->allocate(), 0u);
  EXPECT_EQ(r->allocate(), std::nullopt);
  EXPECT_EQ(r->block(1) - r->block(0), 16);
}

TEST(FrameRegion, FileSizingAndHeaderChecks) {
  ScratchDir dir;
  const std::string small = dir.file("small"), large = dir.file("large"), short_file = dir.file("short");
  // An empty file is ours to build in; a shorter one with something in it is not.
  quenlor::testing::write_file(small, "");
  quenlor::testing::write_file(short_file, std::string(100, '\0'));
  ASSERT_TRUE(frame_region_create_file(small, 16, 2));
  EXPECT_EQ(quenlor::testing::file_size(small), 224u);
  EXPECT_EQ(frame_region_create_file(short_file, 16, 2).error(), kLayout);
  EXPECT_EQ(quenlor::testing::file_size(short_file), 100u) << "left as it was";
  // A longer file that holds a region keeps its length; only the region is mapped.
  ASSERT_TRUE(frame_region_create_file(large, 16, 2));
  ::truncate(large.c_str(), 1000);
  auto big = frame_region_create_file(large, 16, 2);
  ASSERT_TRUE(big);
  EXPECT_EQ(quenlor::testing::file_size(large), 1000u);
  EXPECT_EQ(std::get<MappedFile>(big->backing()).len(), 224u);

  EXPECT_TRUE(frame_region_open_file(small, 16, 2));
  EXPECT_EQ(frame_region_open_file(small, 8, 2).error(), kLayout);
  EXPECT_EQ(frame_region_create_file(small, 8, 4).error(), kLayout) << "another geometry in the header";
  EXPECT_EQ(frame_region_open_file(dir.file("missing"), 16, 2).error(), AttachError::io(IoErrorKind::NotFound));
  EXPECT_EQ(frame_region_create_file(std::string_view("a\0b", 3), 16, 2).error(),
            AttachError::io(IoErrorKind::InvalidInput));

  // An attacher sees the blocks the creator wrote.
  auto writer = frame_region_create_file(small, 16, 2);
  auto reader = frame_region_open_file(small, 16, 2);
  auto block = writer->allocate();
  ASSERT_TRUE(block);
  std::memcpy(writer->block(*block), "frame!", 6);
  EXPECT_EQ(std::memcmp(reader->block(*block), "frame!", 6), 0);
  EXPECT_EQ(reader->allocate(), *block + 1) << "one allocator, shared through the file";
}

// A creator that died after claiming the header leaves the claim word at 1.
TEST(FrameRegion, UnfinishedHeaderIsALayoutMismatch) {
  ScratchDir dir;
  std::string header(224, '\0');
  header[0] = 1;
  quenlor::testing::write_file(dir.file("stuck"), header);
  EXPECT_EQ(frame_region_open_file(dir.file("stuck"), 16, 2).error(), kLayout) << "open never waits";
  EXPECT_EQ(frame_region_create_file(dir.file("stuck"), 16, 2).error(), kLayout) << "after the bounded wait";
}

// Processes allocate and free, tagging each block with its owner: no block ever has
// two owners, whether the region lives in a file or in shared memory.
TEST(FrameRegion, FourProcessesNeverShareABlock) {
  ScratchDir dir;
  const std::string key = shm_key("churn");
  auto in_shm = frame_region_create_shm(key, 64, 8);
  ASSERT_TRUE(in_shm);
  ASSERT_TRUE(frame_region_create_file(dir.file("frames"), 64, 8));
  for (bool shared_memory : {false, true}) {
    std::vector<pid_t> kids;
    for (std::uint32_t p = 1; p <= 4; ++p) {
      kids.push_back(fork_child([&, p] {
        auto region = shared_memory ? frame_region_open_shm(key) : frame_region_open_file(dir.file("frames"), 64, 8);
        if (!region) return 2;
        return churn(*region, ::getpid(), 100'000) == 0 ? 0 : 1;
      }));
    }
    for (pid_t kid : kids) EXPECT_EQ(wait_child(kid, 60s), 0) << (shared_memory ? "shared memory" : "file");
  }
  // Every block came back: all 8 can be taken again.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(in_shm->allocate());
  EXPECT_EQ(in_shm->allocate(), std::nullopt);
}

TEST(FrameRegion, ThreadsNeverShareABlock) {
  auto region = frame_region_create_anonymous(16, 6);
  ASSERT_TRUE(region);
  std::atomic<int> collisions{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 1; t <= 4; ++t) {
    threads.emplace_back([&, t] { collisions.fetch_add(churn(*region, t, 50'000)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(collisions.load(), 0);
}

TEST(FrameRegion, SharedMemoryOwnerRemovesTheObject) {
  const std::string key = shm_key("owner");
  (void)shm_file_remove(key);
  {
    auto owner = frame_region_create_shm(key, 32, 4);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(std::get<ShmFile>(owner->backing()).owner());
    auto second = frame_region_create_shm(key, 32, 4);
    ASSERT_TRUE(second);
    EXPECT_FALSE(std::get<ShmFile>(second->backing()).owner());
    EXPECT_EQ(frame_region_create_shm(key, 64, 4).error(), kLayout);

    pid_t child = fork_child([&] {
      auto attached = frame_region_open_shm(key);
      if (!attached || attached->block_size() != 32 || attached->block_count() != 4) return 2;
      return attached->allocate() == 0u ? 0 : 3;
    });
    EXPECT_EQ(wait_child(child, 20s), 0);
    EXPECT_EQ(owner->allocate(), 1u);
  }
  EXPECT_EQ(frame_region_open_shm(key).error(), AttachError::io(IoErrorKind::NotFound));
}

// A shared-memory header is outside input: garbage sizes are refused, not trusted.
TEST(FrameRegion, OpenShmValidatesTheHeader) {
  const std::string key = shm_key("garbage");
  auto raw = shm_file_create_or_open(shm_object_name(key), 4096, true);
  ASSERT_TRUE(raw);
  auto words = reinterpret_cast<std::uint64_t*>(raw->base());
  words[0] = 0x4652474E00000001ull;
  for (auto [size, count] : {std::pair<std::uint64_t, std::uint64_t>{1ull << 62, 4}, {16, 0}, {16, 1000}}) {
    words[1] = size;
    words[2] = count;
    EXPECT_EQ(frame_region_open_shm(key).error(), kLayout) << size << " x " << count;
  }
  // A corrupted free-list head pointing outside the blocks hands nothing out.
  words[1] = 16;
  words[2] = 4;
  auto region = frame_region_open_shm(key);
  ASSERT_TRUE(region);
  reinterpret_cast<std::uint64_t*>(raw->base() + 128)[0] = 1000;
  EXPECT_EQ(region->allocate(), std::nullopt);
}
