// The MPSC pool and the MPMC grid: sets of SPSC ring files beside one path.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/rings/mpmc_ring.hpp"
#include "vrel/rings/mpsc_ring.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;

namespace {

using Slot = std::array<std::byte, 64>;

Slot tagged(std::uint32_t producer, std::uint64_t number) {
  Slot s{};
  std::memcpy(s.data(), &producer, 4);
  std::memcpy(s.data() + 8, &number, 8);
  std::memcpy(s.data() + 16, &number, 8);  // a second copy: a torn item shows
  return s;
}
std::uint32_t producer_of(const Slot& s) {
  std::uint32_t p;
  std::memcpy(&p, s.data(), 4);
  return p;
}
std::uint64_t number_of(const Slot& s) {
  std::uint64_t a, b;
  std::memcpy(&a, s.data() + 8, 8);
  std::memcpy(&b, s.data() + 16, 8);
  return a == b ? a : ~std::uint64_t{0};
}

bool push(const SharedSpscRing& ring, const Slot& s) { return ring->push_fitting(s.data(), s.size()); }

}  // namespace

TEST(RingPool, FilesBesideThePath) {
  qt::ScratchDir dir;
  EXPECT_EQ(ring_path("/dev/shm/jobs", 0), "/dev/shm/jobs.0.bin");
  EXPECT_EQ(ring_path("/dev/shm/jobs", 12), "/dev/shm/jobs.12.bin");
  auto rings = build_ring_set(dir.file("pool"), 3, 8);
  ASSERT_TRUE(rings);
  EXPECT_EQ(rings->size(), 3u);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"pool.0.bin", "pool.1.bin", "pool.2.bin"}));
  for (const auto& name : dir.entries()) EXPECT_EQ(qt::file_size(dir.file(name)), 704u);
}

TEST(RingPool, AttachOnlyRules) {
  qt::ScratchDir dir;
  const std::string path = dir.file("pool");
  EXPECT_EQ(attach_ring_set(path, 2, 8).error(), RingError::io(IoErrorKind::NotFound));
  {
    auto rings = build_ring_set(path, 3, 8);
    ASSERT_TRUE(rings);
    ASSERT_TRUE(push((*rings)[1], tagged(1, 7)));
  }
  EXPECT_EQ(attach_ring_set(path, 3, 16).error(), RingError::layout_mismatch());
  EXPECT_EQ(attach_ring_set(path, 4, 8).error(), RingError::io(IoErrorKind::NotFound));  // ring 3 missing
  auto fewer = attach_ring_set(path, 2, 8);  // only the first rings, with their items
  ASSERT_TRUE(fewer);
  RingScanner consumer(*fewer);
  Slot out;
  ASSERT_TRUE(consumer.try_pop(out.data()));
  EXPECT_EQ(number_of(out), 7u);
  // A count no list of handles can hold is refused before any ring is made.
  EXPECT_EQ(build_ring_set(dir.file("huge"), std::uint64_t{1} << 62, 8).error(),
            RingError::io(IoErrorKind::OutOfMemory));
  EXPECT_EQ(dir.entries().size(), 3u);
}

TEST(RingPool, ScannerRotatesFromItsCursor) {
  qt::ScratchDir dir;
  auto rings = *build_ring_set(dir.file("pool"), 3, 8);
  RingScanner consumer(rings);
  Slot out;
  // An item in ring 1 moves the cursor past it. With the cursor at ring 2 and
  // an item only in ring 0, the scan wraps to ring 0 and the next begins at 1.
  ASSERT_TRUE(push(rings[1], tagged(1, 0)));
  ASSERT_TRUE(consumer.try_pop(out.data()));
  EXPECT_EQ(consumer.cursor(), 2u);
  ASSERT_TRUE(consumer.try_pop(out.data()) == false);
  EXPECT_EQ(consumer.cursor(), 2u);  // unchanged by an empty scan
  ASSERT_TRUE(push(rings[0], tagged(0, 0)));
  ASSERT_TRUE(consumer.try_pop(out.data()));
  EXPECT_EQ(producer_of(out), 0u);
  EXPECT_EQ(consumer.cursor(), 1u);

  // With every ring holding items, one from each in turn.
  for (std::uint32_t p = 0; p < 3; ++p) {
    for (std::uint64_t n = 1; n <= 2; ++n) ASSERT_TRUE(push(rings[p], tagged(p, n)));
  }
  EXPECT_EQ(consumer.approx_len(), 6u);
  std::vector<std::uint32_t> order;
  while (consumer.try_pop(out.data())) order.push_back(producer_of(out));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 0, 1, 2, 0}));
}

TEST(RingGrid, DealsRingIToConsumerIModC) {
  qt::ScratchDir dir;
  auto rings = *build_ring_set(dir.file("grid"), 5, 4);
  auto dealt = assign_rings(rings, 2);
  ASSERT_EQ(dealt.size(), 2u);
  ASSERT_EQ(dealt[0].size(), 3u);
  ASSERT_EQ(dealt[1].size(), 2u);
  EXPECT_EQ(dealt[0][1], rings[2]);
  EXPECT_EQ(dealt[1][1], rings[3]);
  auto square = assign_rings(rings, 5);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(square[j], std::vector<SharedSpscRing>{rings[j]});
}

TEST(RingPool, ProducerThreadsAndOneConsumerKeepEachProducersOrder) {
  qt::ScratchDir dir;
  constexpr std::uint32_t kProducers = 4;
  const std::uint64_t per_producer = qt::kSanitized ? 20'000 : 250'000;
  auto rings = *build_ring_set(dir.file("pool"), kProducers, 64);
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t n = 0; n < per_producer;) {
        if (push(rings[p], tagged(p, n))) ++n;
      }
    });
  }
  RingScanner consumer(rings);
  std::array<std::uint64_t, kProducers> next{};
  bool ordered = true;
  Slot out;
  for (std::uint64_t got = 0; got < kProducers * per_producer && ordered;) {
    if (!consumer.try_pop(out.data())) continue;
    std::uint32_t p = producer_of(out);
    ordered = p < kProducers && number_of(out) == next[p]++;
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);
  for (std::uint32_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], per_producer) << p;
  EXPECT_FALSE(consumer.try_pop(out.data()));
}
