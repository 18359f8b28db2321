// The loops of the sketches that a geometry makes long (a hash count, a depth, a file of
// many words) stop when the caller's Interrupt asks, and answer as the plain calls do
// when it never does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/sketches/count_min_sketch.hpp"
#include "vrel/sketches/shared_bloom_filter.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::uint32_t kMostHashes = 0xFFFF'FFFF;  // unpaced, an insert of these takes tens of seconds
constexpr std::uint32_t kManyRows = 1u << 22;       // a 32 MiB sketch: tens of milliseconds a walk

}  // namespace

// Each call runs far past the first look at its Interrupt (2 ms in), which says stop: it
// answers that it stopped rather than running to its end.
TEST(SketchLoops, ALongLoopStopsWhenItsInterruptAsks) {
  ScratchDir dir;
  auto always = [] { return true; };
  const Interrupt stop(always);
  const auto item = sketch::sketch_hashes(bytes("x"));
  const std::vector<sketch::SketchHashes> run{item, sketch::sketch_hashes(bytes("y"))};
  bool answers[2] = {};
  std::uint64_t estimates[2] = {};

  auto bloom = SharedBloomFilter::create_or_attach(dir.file("bloom"), 64, kMostHashes);
  ASSERT_TRUE(bloom);
  auto full = SharedBloomFilter::create_or_attach(dir.file("full"), 64, kMostHashes);
  ASSERT_TRUE(full);
  auto full_bits = SharedBitVec::open(dir.file("full.bits.bin"), 64);
  ASSERT_TRUE(full_bits && full_bits->set_range(0, 64));  // every probe of a lookup finds its bit
  auto blocked = SharedBlockedBloom::create_or_attach(dir.file("blocked"), 512, kMostHashes);
  ASSERT_TRUE(blocked);
  auto sketch = SharedCountMinSketch::create_or_attach(dir.file("sketch"), kManyRows, 1);
  ASSERT_TRUE(sketch);
  auto wide = SharedBitVec::create_or_attach(dir.file("wide"), std::uint64_t{64} * kManyRows);
  ASSERT_TRUE(wide);

  const std::vector<std::pair<const char*, std::function<bool()>>> stopped{
      {"BloomFilter.insert", [&] { return !bloom->insert(item, stop); }},
      {"BloomFilter.contains", [&] { return !full->contains(item, stop).has_value(); }},
      // A run answers how many items it set whole: none, stopped within the first.
      {"BloomFilter.insert_many", [&] { return bloom->insert_many(run, stop) == 0; }},
      {"BloomFilter.contains_many", [&] { return !full->contains_many(run, answers, stop); }},
      {"BlockedBloomFilter.insert", [&] { return !blocked->insert(item, stop); }},
      {"BlockedBloomFilter.insert_many", [&] { return blocked->insert_many(run, stop) == 0; }},
      {"CountMinSketch.insert_n", [&] { return !sketch->insert_n(item, 1, stop); }},
      {"CountMinSketch.estimate", [&] { return !sketch->estimate(item, stop).has_value(); }},
      {"CountMinSketch.insert_many", [&] { return sketch->insert_many(run, stop) == 0; }},
      {"CountMinSketch.estimate_many", [&] { return !sketch->estimate_many(run, estimates, stop); }},
      {"CountMinSketch.reset", [&] { return !sketch->reset(stop); }},
      {"BitVec.set_range", [&] { return *wide->set_range(0, wide->capacity_bits(), stop) == false; }},
      {"BitVec.count_ones", [&] { return !wide->count_ones(stop).has_value(); }},
      {"BitVec.clear_all", [&] { return !wide->clear_all(stop); }},
  };
  for (const auto& [name, call] : stopped) EXPECT_TRUE(call()) << name;
  // An insert stopped between two rows left the total alone.
  EXPECT_EQ(sketch->total(), 0u);
}

// With an Interrupt that never asks, or none at all, the paced calls answer as the plain
// ones do.
TEST(SketchLoops, AnUnstoppedLoopAnswersAsThePlainCall) {
  ScratchDir dir;
  auto never = [] { return false; };
  for (const Interrupt& stop : {Interrupt(never), Interrupt{}}) {
    auto bloom = SharedBloomFilter::create_or_attach(dir.file("bloom"), 1024, 5);
    auto blocked = SharedBlockedBloom::create_or_attach(dir.file("blocked"), 1024, 9);
    auto sketch = SharedCountMinSketch::create_or_attach(dir.file("sketch"), 4, 64);
    ASSERT_TRUE(bloom && blocked && sketch);
    const auto a = sketch::sketch_hashes(bytes("a")), b = sketch::sketch_hashes(bytes("b"));
    const std::vector<sketch::SketchHashes> run{a, b};
    bool found[2] = {};
    std::uint64_t estimates[2] = {};

    EXPECT_TRUE(bloom->insert(a, stop));
    EXPECT_EQ(bloom->contains(a, stop), std::optional(true));
    EXPECT_EQ(bloom->contains(b, stop), std::optional(bloom->contains(b)));
    EXPECT_TRUE(bloom->insert_many(run, stop) == run.size() && bloom->contains_many(run, found, stop));
    EXPECT_TRUE(found[0] && found[1]);
    EXPECT_EQ(bloom->false_positive_rate(stop), std::optional(bloom->false_positive_rate()));
    EXPECT_TRUE(bloom->clear(stop));
    EXPECT_EQ(bloom->false_positive_rate(stop), std::optional(0.0));

    EXPECT_TRUE(blocked->insert(a, stop));
    EXPECT_EQ(blocked->contains(a, stop), std::optional(true));
    EXPECT_TRUE(blocked->insert_many(run, stop) == run.size() && blocked->contains_many(run, found, stop));
    EXPECT_TRUE(found[0] && found[1]);
    EXPECT_TRUE(blocked->clear(stop));
    EXPECT_EQ(blocked->contains(a, stop), std::optional(false));

    EXPECT_TRUE(sketch->insert_n(a, 3, stop) && sketch->insert_many(run, stop) == run.size());
    EXPECT_EQ(sketch->estimate(a, stop), std::optional<std::uint64_t>(4));
    EXPECT_TRUE(sketch->estimate_many(run, estimates, stop));
    EXPECT_EQ(estimates[0], 4u);
    EXPECT_EQ(estimates[1], sketch->estimate(b));
    EXPECT_EQ(sketch->total(), 5u);
    EXPECT_TRUE(sketch->reset(stop));
    EXPECT_EQ(sketch->total(), 0u);
    EXPECT_EQ(sketch->estimate(a), 0u);
  }
}
