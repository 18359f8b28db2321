/*
 * Checks three file-backed structures that handles, threads and processes share: a bit vector, a
 * Bloom filter kept in a settings file and a bits file, and a Bloom filter split into 512-bit
 * blocks. Single-threaded cases pin file sizes, exact bit positions and refusals; the concurrent
 * ones race writers and then look for lost bits. A file is created before the threads or children
 * that open it start, and each child opens its own handle. Children report through exit codes that
 * the parent checks: 0 for success, 2 for a failed open, 3 for a wrong answer, 4 for a wait that
 * ran out.
 */
#include "vrel/sketches/shared_bloom_filter.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/files/file_kinds.hpp"

using namespace quenlor;
using quenlor::testing::ScratchDir;
using quenlor::testing::fork_child;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_for_progress;
using quenlor::testing::wait_child;

namespace {
// The span borrows the characters, so a temporary string passed here lasts only until the end of
// the full expression that uses it.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Reads each bit through get in ascending order, so the result compares directly with a sorted
// list and does not depend on count_ones.
std::vector<std::uint64_t> set_bits(const SharedBitVec& v) {
  std::vector<std::uint64_t> on;
  for (std::uint64_t i = 0; i < v.capacity_bits(); ++i)
    if (*v.get(i)) on.push_back(i);
  return on;
}
}  // namespace

TEST(BitVec, FileSizesAndSingleBitAnswers) {
  ScratchDir dir;
  // A file is a 64-byte header plus 8 bytes for each started word: 64 bits need one word (72
  // bytes), 65 need two (80 bytes).
  for (auto [bits, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 72}, {64, 72}, {65, 80}}) {
    const std::string path = dir.file("v" + std::to_string(bits));
    ASSERT_TRUE(SharedBitVec::create_or_attach(path, bits));
    EXPECT_EQ(quenlor::testing::file_size(path), size);
  }
  auto v = SharedBitVec::create_or_attach(dir.file("v"), 100);
  ASSERT_TRUE(v);
  // set and clear answer the bit's earlier value, while toggle answers the new one: the first
  // toggle of the clear bit 3 gives true.
  EXPECT_EQ(v->set(99), false);
  EXPECT_EQ(v->set(99), true);
  EXPECT_EQ(v->clear(99), true);
  EXPECT_EQ(v->toggle(3), true);
  EXPECT_EQ(v->toggle(3), false);
  // The bound is the capacity in bits, not in words: 100 bits take two words with room for 128,
  // yet index 100 is already refused.
  EXPECT_EQ(v->get(100).error(), BitVecError::out_of_bounds());
  EXPECT_EQ(v->set(100).error(), BitVecError::out_of_bounds());
  // 100 and 65 bits both round up to two words, so the file's length cannot tell them apart; the
  // recorded capacity has to.
  EXPECT_EQ(SharedBitVec::open(dir.file("v"), 65).error(), BitVecError::layout_mismatch());
  EXPECT_EQ(SharedBitVec::open(dir.file("none"), 65).error(), BitVecError::io(IoErrorKind::NotFound));
}

TEST(BitVec, SetRangeCases) {
  ScratchDir dir;
  struct Case {
    std::uint64_t lo, hi;
    bool ok;
    std::vector<std::uint64_t> expect;
  };
  std::vector<std::uint64_t> r60_70, r64_128, all;
  for (std::uint64_t i = 60; i < 70; ++i) r60_70.push_back(i);
  for (std::uint64_t i = 64; i < 128; ++i) r64_128.push_back(i);
  for (std::uint64_t i = 0; i < 200; ++i) all.push_back(i);
  // Ranges are half-open: 5..5 is valid and sets nothing, and 0..200 reaches the capacity exactly.
  // 60..70 crosses from word 0 into word 1, and 64..128 fills word 1 alone. A reversed range or
  // one ending at 201 must fail without setting a bit, hence the empty expectations.
  const std::vector<Case> cases{
      {5, 5, true, {}}, {6, 5, false, {}}, {0, 200, true, all}, {60, 70, true, r60_70},
      {64, 128, true, r64_128}, {199, 200, true, {199}}, {0, 201, false, {}}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, so bits set by one cannot show up in the next.
    auto v = SharedBitVec::create_or_attach(dir.file("r" + std::to_string(n++)), 200);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->set_range(c.lo, c.hi).has_value(), c.ok) << c.lo << ".." << c.hi;
    EXPECT_EQ(set_bits(*v), c.expect) << c.lo << ".." << c.hi;
    EXPECT_EQ(v->count_ones(), c.expect.size());
  }
}

// A file naming more words than its capacity holds is not ours: refused, never walked.
TEST(BitVec, ForgedWordCountIsRefused) {
  ScratchDir dir;
  const std::string path = dir.file("v");
  ASSERT_TRUE(SharedBitVec::create_or_attach(path, 64));
  {
    auto raw = open_existing(path, file_kinds::bit_vec(64));
    ASSERT_TRUE(raw);
    // Offset 16 holds the word count. 64 bits need one word, so a walk that believed 2^40 would
    // run far beyond the 72-byte file.
    store_u64(raw->bytes(), 16, 1ULL << 40);
  }
  EXPECT_EQ(SharedBitVec::create_or_attach(path, 64).error(), BitVecError::layout_mismatch());
  EXPECT_EQ(SharedBitVec::open(path, 64).error(), BitVecError::layout_mismatch());
}

TEST(BitVec, ThreadsSetInterleavedBitsOfOneWordSet) {
  ScratchDir dir;
  constexpr std::uint64_t kBits = 64 * 500;
  auto v = SharedBitVec::create_or_attach(dir.file("v"), kBits);
  ASSERT_TRUE(v);
  std::vector<std::thread> threads;
  // Thread t takes bits t, t+16, t+32 and so on, so all eight threads write into every word and a
  // non-atomic update would lose bits. No bit belongs to two threads, which is why each set must
  // answer false.
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = t; i < kBits; i += 16) EXPECT_EQ(v->set(i), false);  // every other bit
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v->count_ones(), kBits / 2);
  // The bits set are those with i % 16 below 8, the low byte of every 16 bits, which gives 0x00FF
  // four times in a word.
  for (std::uint64_t w = 0; w < v->word_count(); ++w) ASSERT_EQ(v->word(w).load(), 0x00FF00FF00FF00FFULL);
}

TEST(BloomFilter, BitsOfAbcAndTheFiles) {
  ScratchDir dir;
  for (std::uint32_t k : {3u, 4u}) {
    const std::string path = dir.file("f" + std::to_string(k));
    auto f = SharedBloomFilter::create_or_attach(path, 1000, k);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->contains(bytes("abc")));
    EXPECT_EQ(f->false_positive_rate(), 0.0);
    f->insert(bytes("abc"));
    EXPECT_TRUE(f->contains(bytes("abc")));
    std::vector<std::uint64_t> want{44, 202, 886};
    // The fourth hash only adds bit 728; the three positions of k = 3 stay as they were. The lists
    // are sorted because set_bits walks upwards, not in probe order.
    if (k == 4) want = {44, 202, 728, 886};
    EXPECT_EQ(set_bits(f->bit_vec()), want);
    EXPECT_EQ(quenlor::testing::file_size(path + ".bloom.bin"), 64u);
    // 1000 bits round up to 16 words, so the bits file is 64 + 128 = 192 bytes.
    EXPECT_EQ(quenlor::testing::file_size(path + ".bits.bin"), 64u + 8 * 16);
  }
  // f3 was made with three hashes. The bit count matches, but looking up with four would probe
  // bits its inserts never set, so a different hash count is a layout mismatch.
  EXPECT_EQ(SharedBloomFilter::create_or_attach(dir.file("f3"), 1000, 4).error(), BloomError::layout_mismatch());
  EXPECT_EQ(SharedBloomFilter::create_or_attach(dir.file("x"), 0, 4).error(), BloomError::invalid_config());
  // Neither refused call leaves a file behind: there is nothing named x here.
  EXPECT_EQ(std::vector<std::string>(dir.entries()),
            (std::vector<std::string>{"f3.bits.bin", "f3.bloom.bin", "f4.bits.bin", "f4.bloom.bin"}));
}

TEST(BloomFilter, SuggestConfig) {
  // The usual formula, -n ln p / (ln 2)^2, gives 9585.06 bits, rounded up to 9586, and 6.64
  // hashes, rounded to 7.
  EXPECT_EQ(SharedBloomFilter::suggest_config(1000, 0.01), (BloomConfig{9586, 7}));
  // About 48 bits would do, but the size is raised to 64. The hash count does not follow the
  // raised size: 64 bits for 10 items would call for 4 hashes, and 3 is expected.
  EXPECT_EQ(SharedBloomFilter::suggest_config(10, 0.1), (BloomConfig{64, 3}));
  EXPECT_EQ(SharedBloomFilter::suggest_config(1, 0.5), (BloomConfig{64, 1}));
  EXPECT_EQ(SharedBloomFilter::suggest_config(1, 1e-9), (BloomConfig{64, 30}));
}

// Threads of one process, each with its own handle, insert disjoint items and look
// them up while the others write: no false negative.
TEST(BloomFilter, ThreadsInsertAndFindEveryItem) {
  ScratchDir dir;
  const auto cfg = *SharedBloomFilter::suggest_config(40000, 0.01);
  ASSERT_TRUE(SharedBloomFilter::create_or_attach(dir.file("f"), cfg.bits, cfg.hashes));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto f = SharedBloomFilter::open(dir.file("f"), cfg.bits, cfg.hashes);
      ASSERT_TRUE(f);
      for (int i = 0; i < 10000; ++i) {
        const std::string item = std::to_string(t) + ":" + std::to_string(i);
        f->insert(bytes(item));
        // Looked up while the other threads still write; the loop after the joins repeats the
        // lookup for all 40,000 items, to catch a bit lost to a later write.
        ASSERT_TRUE(f->contains(bytes(item)));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto f = SharedBloomFilter::open(dir.file("f"), cfg.bits, cfg.hashes);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(f->contains(bytes(std::to_string(t) + ":" + std::to_string(i))));
  f->clear();
  EXPECT_FALSE(f->contains(bytes("0:0")));
  EXPECT_EQ(f->false_positive_rate(), 0.0);
}

TEST(BlockedBloom, ProbesOfAbcAndEmpty) {
  const auto abc = sketch::sketch_hashes(bytes("abc"));
  // The first hash picks the block, here block 0 of 4, and the second picks the bits inside it.
  EXPECT_EQ(sketch::fast_range(abc.first, 4), 0u);
  EXPECT_EQ(sketch::fast_range(sketch::sketch_hashes(bytes("")).first, 4), 3u);
  std::vector<BlockProbe> probes;
  blocked_bloom_probes(abc.second, 10, [&](BlockProbe p) {
    probes.push_back(p);
    return true;
  });
  // Each pair is a word of the block (0 to 7) and a bit of that word (0 to 63). A word may come up
  // again with another bit, as words 0 and 7 do.
  const std::vector<BlockProbe> want{{2, 4}, {4, 46}, {1, 42}, {7, 33}, {0, 22}, {0, 33}, {5, 30}, {7, 29}, {6, 24}, {3, 26}};
  EXPECT_EQ(probes, want);

  ScratchDir dir;
  auto f = SharedBlockedBloom::create_or_attach(dir.file("b"), 2048, 3);
  ASSERT_TRUE(f);
  f->insert(bytes("abc"));
  // 2048 bits make four blocks, the first right after the 64-byte header. With three hashes, "abc"
  // sets the first three probes listed above: word 2 bit 4, word 4 bit 46 and word 1 bit 42.
  const auto* block0 = reinterpret_cast<const std::uint64_t*>(f->mapping().base() + 64);
  EXPECT_EQ(block0[2], 1ULL << 4);
  EXPECT_EQ(block0[4], 1ULL << 46);
  EXPECT_EQ(block0[1], 1ULL << 42);
  EXPECT_TRUE(f->contains(bytes("abc")));
}

TEST(BlockedBloom, SizesSuggestAndRefusals) {
  ScratchDir dir;
  // Space is taken in whole blocks of 64 bytes after the header, so 513 bits need two blocks: 64 +
  // 128 = 192 bytes.
  for (auto [bits, size] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 128}, {512, 128}, {513, 192}}) {
    const std::string path = dir.file("b" + std::to_string(bits));
    ASSERT_TRUE(SharedBlockedBloom::create_or_attach(path, bits, 2));
    EXPECT_EQ(quenlor::testing::file_size(path), size);
  }
  EXPECT_EQ(SharedBlockedBloom::create_or_attach(dir.file("z"), 0, 3).error(), BlockedBloomError::invalid_config());
  EXPECT_EQ(SharedBlockedBloom::create_or_attach(dir.file("z"), 1024, 0).error(), BlockedBloomError::invalid_config());
  EXPECT_EQ(SharedBlockedBloom::create_or_attach(dir.file("b1"), 1, 3).error(), BlockedBloomError::layout_mismatch());
  // Zero bits, refused when creating, is accepted when opening a file that exists; the hash count
  // still matches the file's.
  EXPECT_TRUE(SharedBlockedBloom::open(dir.file("b1"), 0, 2));
  // The expected sizes are the usual formula's times 1.15, rounded up: 9585.06 becomes 11023. One
  // block of 512 bits is the least, even for zero items.
  EXPECT_EQ(SharedBlockedBloom::suggest(1000, 0.01), (BloomConfig{11023, 7}));
  EXPECT_EQ(SharedBlockedBloom::suggest(0, 0.5), (BloomConfig{512, 1}));
  EXPECT_EQ(SharedBlockedBloom::suggest(100, 0.001), (BloomConfig{1654, 10}));
  EXPECT_EQ(SharedBlockedBloom::suggest(50, 0.2), (BloomConfig{512, 2}));
}

// A reset at another size while other processes insert and look up through their own
// handles: none of them faults, and the reset filter is empty at its new size.
TEST(BlockedBloom, ResetUnderOtherProcessesNeverFaults) {
  ScratchDir dir;
  const std::string path = dir.file("b");
  ASSERT_TRUE(SharedBlockedBloom::create_or_attach(path, 1 << 20, 4));
  // A shared anonymous mapping stays the same memory after fork; an ordinary variable would be
  // copied, and the children would never see the parent's store.
  auto* stop = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (stop) std::atomic<int>(0);
  // The resets begin once every child holds the first file: a child still starting
  // (a loaded machine) would otherwise find the next geometry at the path.
  SharedWithChildren<std::atomic<std::uint64_t>> opened;
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    children.push_back(fork_child([&, c] {
      auto f = SharedBlockedBloom::open(path, 1 << 20, 4);
      if (!f) return 2;
      opened->fetch_add(1);
      for (std::uint64_t i = 0; stop->load() == 0; ++i) {
        const std::string item = std::to_string(c) + "/" + std::to_string(i);
        f->insert(bytes(item));
        // A handle opened before a reset must still find what it has just inserted, so a reset may
        // not wipe or shrink the memory that handle has mapped.
        if (!f->contains(bytes(item))) return 3;
      }
      return 0;
    }));
  }
  wait_for_progress(*opened, 0, 3);
  for (int round = 0; round < 6; ++round) {
    // Starts by shrinking from 2048 blocks to 8, then alternates between the two sizes.
    const std::uint64_t bits = round % 2 ? 1 << 20 : 4096;
    auto f = SharedBlockedBloom::reset(path, bits, 4);
    ASSERT_TRUE(f) << f.error().debug();
    EXPECT_EQ(f->blocks(), bits / 512);
    ::usleep(20'000);
  }
  // Must come before the waits: the children loop until they see it.
  stop->store(1);
  for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);
  ::munmap(stop, sizeof(std::atomic<int>));
  auto fresh = SharedBlockedBloom::reset(path, 2048, 5);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->contains(bytes("0/0")));
  EXPECT_EQ(quenlor::testing::file_size(path), 64u + 64 * 4);
  // Seven resets leave only the filter itself in the directory, with no temporary file beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"b"});
}

TEST(BlockedBloom, ResetRefusesWhatIsNotAFilter) {
  ScratchDir dir;
  quenlor::testing::write_file(dir.file("other"), std::string(4096, 'x'));
  EXPECT_FALSE(SharedBlockedBloom::reset(dir.file("other"), 2048, 5));
  // The refused reset must not have truncated or resized the foreign file.
  EXPECT_EQ(std::string(4096, 'x').size(), quenlor::testing::file_size(dir.file("other")));
  ASSERT_EQ(::symlink(dir.file("other").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(SharedBlockedBloom::reset(dir.file("link"), 2048, 5));
  // With nothing at the path, reset creates the filter: 2048 / 512 = 4 blocks.
  auto made = SharedBlockedBloom::reset(dir.file("new"), 2048, 5);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->blocks(), 4u);
}

namespace {

// A counter in memory shared with forked children.
struct SharedCount {
  std::atomic<int>* n = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // Runs before any fork, so every child starts from the same live counter at zero.
  SharedCount() { new (n) std::atomic<int>(0); }
  ~SharedCount() { ::munmap(n, sizeof(std::atomic<int>)); }
};

constexpr int kProcesses = 8;
constexpr int kItems = 1'000'000;

std::string item_name(int i) { return "item-" + std::to_string(i); }

// Eight processes insert a share each of a million items; once all are in, every
// process finds every item. Answers the false-positive rate on a million others.
template <typename Open, typename Filter = decltype(*std::declval<Open>()())>
double shared_fill_rate(Open open) {
  SharedCount done;
  std::vector<pid_t> children;
  for (int c = 0; c < kProcesses; ++c) {
    children.push_back(fork_child([&, c] {
      auto f = open();
      if (!f) return 2;
      // Child c takes every eighth item from c on, 125,000 each, so the shares are disjoint and
      // together cover the million.
      for (int i = c; i < kItems; i += kProcesses) f->insert(bytes(item_name(i)));
      // Counted only after the child's last insert, so a count of eight means that every item is
      // in.
      done.n->fetch_add(1);
      // If a sibling dies before counting itself in, the others give up with code 4 instead of
      // waiting forever.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (done.n->load() < kProcesses) {
        if (std::chrono::steady_clock::now() > limit) return 4;
        ::usleep(1000);
      }
      for (int i = 0; i < kItems; ++i)
        if (!f->contains(bytes(item_name(i)))) return 3;
      return 0;
    }));
  }
  // Longer than the children's own 60-second limit, so that a stalled child can still report its
  // code.
  for (pid_t child : children) EXPECT_EQ(wait_child(child, std::chrono::seconds(120)), 0);
  auto f = open();
  int wrong = 0;
  // No "other-" name was ever inserted, so each hit is a false positive; 10,000 of them would make
  // a rate of 0.01.
  for (int i = 0; i < kItems; ++i) wrong += f->contains(bytes("other-" + std::to_string(i)));
  return static_cast<double>(wrong) / kItems;
}

}  // namespace

TEST(BloomFilter, EightProcessesNoFalseNegativeAndTheTargetRate) {
  ScratchDir dir;
  const auto cfg = *SharedBloomFilter::suggest_config(kItems, 0.01);
  ASSERT_TRUE(SharedBloomFilter::create_or_attach(dir.file("f"), cfg.bits, cfg.hashes));
  const double rate = shared_fill_rate([&] { return SharedBloomFilter::open(dir.file("f"), cfg.bits, cfg.hashes); });
  // Chance moves the rate over a million lookups by only about 0.0001, so a result outside this
  // band points to the sizing or the hashing, not to luck.
  EXPECT_GE(rate, 0.008);
  EXPECT_LE(rate, 0.0125);
}

TEST(BlockedBloom, EightProcessesNoFalseNegativeAndTheTargetRate) {
  ScratchDir dir;
  const auto cfg = *SharedBlockedBloom::suggest(kItems, 0.01);
  ASSERT_TRUE(SharedBlockedBloom::create_or_attach(dir.file("b"), cfg.bits, cfg.hashes));
  const double rate = shared_fill_rate([&] { return SharedBlockedBloom::open(dir.file("b"), cfg.bits, cfg.hashes); });
  EXPECT_LE(rate, 0.0125);
}

TEST(BitVec, EightProcessesSetInterleavedBits) {
  ScratchDir dir;
  // Five bits past 1000 full words, so the last word is only partly used.
  constexpr std::uint64_t kBits = 64 * 1000 + 5;
  ASSERT_TRUE(SharedBitVec::create_or_attach(dir.file("v"), kBits));
  std::vector<pid_t> children;
  for (std::uint64_t c = 0; c < kProcesses; ++c) {
    children.push_back(fork_child([&, c] {
      auto v = SharedBitVec::open(dir.file("v"), kBits);
      if (!v) return 2;
      // Neighbouring bits belong to different processes, so all eight write into every full byte.
      // The first set only has to succeed; the second must answer true, showing that the bit
      // stayed set while the others wrote.
      for (std::uint64_t i = c; i < kBits; i += kProcesses)
        if (!v->set(i) || *v->set(i) != true) return 3;
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);
  auto v = SharedBitVec::open(dir.file("v"), kBits);
  EXPECT_EQ(v->count_ones(), kBits);
  EXPECT_EQ(v->word(v->word_count() - 1).load(), 0x1Fu);  // nothing past the capacity
}
