/*
 * Exercises a file-backed matrix of send counts, checking what its holders read back and what
 * becomes of the file itself. Separate mappings of one path share their counts, so a test can
 * record through one holder and read through another. Resets, refused sizes and foreign files are
 * checked both by the returned result and by what is left on disk. The last test instead drains
 * the map's observation ring, which must be registered before the calls it is to witness.
 */
#include "vrel/channels/shared_topology_map.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;

TEST(TopologyMap, ThreadsCountEverySendExactly) {
  ScratchDir dir;
  auto map = SharedTopologyMap::create_or_attach(dir.file("t"), 4, 3, 3);
  ASSERT_TRUE(map);
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto mine = SharedTopologyMap::open(dir.file("t"), 4);
      ASSERT_TRUE(mine);
      // The target cycles through the three other peers and is never the sender: thread 0 sends to
      // 1, 2, 3, 1 and so on. That gives each peer a fan-out and fan-in of 3.
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(mine->record_send(t, (t + 1 + i % 3) % 4));
    });
  }
  // A reader computing shapes while others record sees some mixture, never a fault.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) (void)map->recommend();
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ(map->total_sends(), 4u * kPerThread);
  EXPECT_EQ(map->fan_out(0), 3u);
  EXPECT_EQ(map->fan_in(0), 3u);
  EXPECT_EQ(map->recommend(), TopologyShape::AllToAllMesh);
}

TEST(TopologyMap, SizesThatCannotBeMadeAreRefusedBeforeAnyFile) {
  ScratchDir dir;
  // At eight bytes a pair, 2^31 peers would need 2^65 bytes, which overflows 64 bits. Three
  // million need 7.2e13, which fits and must still be refused.
  for (std::uint64_t n : {std::uint64_t{1} << 31, std::uint64_t{0xFFFFFFFF}, std::uint64_t{3'000'000}}) {
    EXPECT_FALSE(SharedTopologyMap::file_length(n)) << n;
    auto made = SharedTopologyMap::create_or_attach(dir.file("t"), static_cast<std::uint32_t>(n), 3, 3);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), TopologyError::io(IoErrorKind::InvalidInput));
    struct stat st;
    EXPECT_NE(::stat(dir.file("t").c_str(), &st), 0) << "no file was made";
  }
  // A 64-byte header, then peers squared times eight: 64 + 8 for one peer, 64 + 4 * 4 * 8 for
  // four.
  EXPECT_EQ(SharedTopologyMap::file_length(1), 72u);
  EXPECT_EQ(SharedTopologyMap::file_length(4), 64u + 128u);
}

TEST(TopologyMap, ResetAtTheSameSizeEmptiesTheMapUnderItsHolders) {
  ScratchDir dir;
  auto map = SharedTopologyMap::create_or_attach(dir.file("t"), 3, 3, 3);
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->record_send(0, 1));
  map->publish_recommendation();
  auto fresh = SharedTopologyMap::reset(dir.file("t"), 3, 5, 5);
  ASSERT_TRUE(fresh);
  // The older holder reads the zeros without reopening, so a same-size reset works in place.
  EXPECT_EQ(map->total_sends(), 0u);
  EXPECT_EQ(map->recommendation_epoch(), 0u);
  EXPECT_EQ(map->fan_out(0), 0u);
  // Another size makes a new file; the old holder keeps the old one, whole.
  auto bigger = SharedTopologyMap::reset(dir.file("t"), 5, 3, 3);
  ASSERT_TRUE(bigger);
  ASSERT_TRUE(map->record_send(2, 2));
  EXPECT_EQ(map->total_sends(), 1u);
  EXPECT_EQ(bigger->total_sends(), 0u);
  EXPECT_FALSE(SharedTopologyMap::open(dir.file("t"), 3));
}

TEST(TopologyMap, ResetRefusesALinkAndAForeignFile) {
  ScratchDir dir;
  const std::string victim = dir.file("victim");
  { std::FILE* f = std::fopen(victim.c_str(), "w"); std::fputs("precious", f); std::fclose(f); }
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(SharedTopologyMap::reset(dir.file("link"), 2, 3, 3));
  EXPECT_FALSE(SharedTopologyMap::reset(victim, 2, 3, 3));
  std::FILE* f = std::fopen(victim.c_str(), "r");
  char text[16] = {};
  std::fgets(text, sizeof text, f);
  std::fclose(f);
  EXPECT_STREQ(text, "precious");
}

TEST(TopologyMap, OneObservationPerElementaryStep) {
  ScratchDir dir;
  auto map = SharedTopologyMap::create_or_attach(dir.file("t"), 2, 3, 3);
  ASSERT_TRUE(map);
  observation_ring_register(map->observed().ring);
  ASSERT_TRUE(map->record_send(0, 1));
  EXPECT_FALSE(map->record_send(2, 0));
  EXPECT_EQ(map->fan_out(5), 0u);
  (void)map->recommend();  // two fan-outs, two fan-ins, then the recommendation
  struct Want {
    std::uint16_t kind, flags;
  };
  // In call order: the good send, the send refused because peer 2 is out of range, and the fan-out
  // of absent peer 5. Refusals are still observed, but flagged contended.
  const Want want[] = {{1, 0}, {1, kObservedContended}, {2, kObservedContended}, {2, 0}, {2, 0},
                       {3, 0}, {3, 0}, {4, 0}};
  for (const Want& w : want) {
    auto got = observation_ring_take(map->observed().ring);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->op_kind, w.kind);
    EXPECT_EQ(got->flags, w.flags);
  }
  EXPECT_FALSE(observation_ring_take(map->observed().ring));
}
