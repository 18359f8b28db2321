/*
 * Tests two structures kept in mapped files that threads and processes can share: a chain that
 * takes values in rising version order up to a fixed capacity, and a tile of sixteen places that a
 * reader filters by version. The compare forms behind the tile's mask are held to the scalar one.
 * Where writers run beside readers, the values are derived from their versions, so a reader can
 * rebuild every byte it expects. The size and damage checks depend on the chain's byte layout: a
 * 128-byte header, then 64 bytes per entry. Shared logs and flags are made before the fork, so
 * parent and child see the same memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/versioned/shared_versioned_chain.hpp"
#include "vrel/versioned/tile_compare.hpp"
#include "vrel/versioned/time_point_tile.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

// The terminating zero is left out, so "a" is a value of one byte.
std::span<const std::byte> text(const char* s) { return std::as_bytes(std::span(s, std::strlen(s))); }
std::string str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A value that names its version (its first eight bytes) and checks itself, so a reader
// can tell a whole one from a torn one.
std::array<std::byte, 40> stamped(std::uint64_t version) {
  std::array<std::byte, 40> v{};
  std::memcpy(v.data(), &version, 8);
  // The shift binds tighter than the xor, so byte i is one byte of the product, xored with i. For
  // version 1, byte 8 is 0x15 ^ 8 = 0x1D and byte 9 is 0x7C ^ 9 = 0x75. A change of version
  // therefore changes the tail as well as the first eight bytes.
  for (std::size_t i = 8; i < v.size(); ++i) v[i] = static_cast<std::byte>((version * 0x9E3779B97F4A7C15ull) >> (i % 8 * 8) ^ i);
  return v;
}
std::uint64_t version_in(std::span<const std::byte> value) {
  std::uint64_t v = 0;
  // A value too short to hold a version reads as 0, which the shared counters in these tests never
  // hand out.
  if (value.size() >= 8) std::memcpy(&v, value.data(), 8);
  return v;
}
bool stamped_by(std::span<const std::byte> value, std::uint64_t version) {
  const auto want = stamped(version);
  // The size is compared first, so memcmp never reads past the end of a shorter value.
  return value.size() == want.size() && std::memcmp(value.data(), want.data(), want.size()) == 0;
}

SharedVersionChain chain(const ScratchDir& dir, std::uint64_t capacity, const char* name = "chain") {
  auto c = SharedVersionChain::create_or_attach(dir.file(name), capacity);
  EXPECT_TRUE(c) << (c ? "" : c.error().debug());
  return std::move(*c);
}

SharedTimePointTile tile(const ScratchDir& dir, const char* name = "tile") {
  auto t = SharedTimePointTile::create_or_attach(dir.file(name));
  EXPECT_TRUE(t) << (t ? "" : t.error().debug());
  return std::move(*t);
}

}  // namespace

// ---- the chain ----------------------------------------------------------------------------

TEST(VersionChain, PushesReadsAndErrors) {
  ScratchDir dir;
  auto c = chain(dir, 3);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("chain")), 128u + 3 * 64);
  ASSERT_TRUE(c.push(10, text("a")));
  // Versions must rise strictly: an equal one is refused like a lower one. A refused push uses up
  // no entry, since 20 and 30 still fit in the three places below.
  EXPECT_EQ(c.push(10, text("b")).error().code, VersionChainError::Code::NonMonotonicVersion);
  EXPECT_EQ(c.push(9, text("b")).error().code, VersionChainError::Code::NonMonotonicVersion);
  ASSERT_TRUE(c.push(20, text("b")));
  // A read returns the newest version at or below the one asked for. With 10 and 20 stored, 9
  // finds nothing, 19 finds 10, and the largest number finds 20.
  EXPECT_FALSE(c.read_at(9));
  EXPECT_EQ(str(c.read_at(10)->span()), "a");
  EXPECT_EQ(str(c.read_at(19)->span()), "a");
  EXPECT_EQ(str(c.read_at(20)->span()), "b");
  EXPECT_EQ(str(c.read_at(~0ull)->span()), "b");
  EXPECT_EQ(c.current()->first, 20u);
  // An empty value is still a version of its own: reading at 30 succeeds with length 0 and does
  // not fall back to 20.
  ASSERT_TRUE(c.push(30, {}));
  EXPECT_EQ(c.read_at(30)->length, 0u);
  // 40 is above the newest version, so the only reason left to refuse it is the lack of a free
  // entry.
  EXPECT_EQ(c.push(40, text("d")).error().code, VersionChainError::Code::Full);
  EXPECT_EQ(c.count(), 3u);
  c.clear();
  EXPECT_EQ(c.count(), 0u);
  EXPECT_FALSE(c.current());
  // Clearing forgets the newest version as well as the values: 1 is accepted although 30 was there
  // before, and all three entries are free again.
  for (std::uint64_t v : {1, 2, 3}) EXPECT_TRUE(c.push(v, text("z")));

  // Opening needs the exact capacity the file was made with, here 3; both a larger and a smaller
  // one are refused.
  EXPECT_EQ(SharedVersionChain::open(dir.file("chain"), 4).error(), VersionChainError::layout_mismatch());
  EXPECT_EQ(SharedVersionChain::open(dir.file("chain"), 2).error(), VersionChainError::layout_mismatch());
  EXPECT_EQ(SharedVersionChain::open(dir.file("none"), 2).error(), VersionChainError::io(IoErrorKind::NotFound));
  // The constructor meets a smaller file of this kind as the attach step's size mismatch.
  EXPECT_EQ(SharedVersionChain::create_or_attach(dir.file("chain"), 4).error(),
            VersionChainError::io(IoErrorKind::InvalidData));
}

// A clear or reset stopped part way leaves an empty chain whose free list ends at the
// entry it reached: it takes that many versions, then Full, until a whole clear. A build
// so stopped leaves no file.
TEST(VersionChain, AClearResetOrBuildStoppedPartWay) {
  ScratchDir dir;
  constexpr std::uint64_t kEntries = 1 << 21;  // rewritten in well over the pacer's period
  SharedVersionChain c = chain(dir, kEntries);
  // Pushes 1, 2, 3 and so on until the first refusal and returns how many went in. It must start
  // from an empty chain, because with versions already stored the push of 1 would be refused and
  // the result would be 0.
  auto fill = [&] {
    std::uint64_t pushed = 0;
    while (c.push(pushed + 1, text("v"))) ++pushed;
    return pushed;
  };
  ASSERT_EQ(fill(), kEntries);
  auto always = [] { return true; };
  const Interrupt stop(always);
  for (int round = 0; round < 2; ++round) {
    // The first round hands the interrupt to clear directly; the second leaves reset to pick it up
    // from the surrounding scope, as reset is given none here.
    if (round == 0) {
      EXPECT_FALSE(c.clear(stop));
    } else {
      const AmbientInterrupt ambient(stop);
      EXPECT_EQ(SharedVersionChain::reset(dir.file("chain"), kEntries).error(),
                VersionChainError::io(IoErrorKind::Interrupted));
    }
    // After the reset, c is still the mapping made at the start, so these checks also show that it
    // sees what was done through the path.
    EXPECT_EQ(c.count(), 0u);
    EXPECT_FALSE(c.current());
    EXPECT_FALSE(c.read_at(~0ull));
    // More than 0 shows that part of the free list was relinked; fewer than kEntries shows that
    // the walk really stopped early.
    const std::uint64_t room = fill();
    EXPECT_GT(room, 0u);
    EXPECT_LT(room, kEntries) << "the walk ran to its end";
    EXPECT_EQ(c.count(), room);
    EXPECT_EQ(str(c.read_at(1)->span()), "v");
  }
  {
    const AmbientInterrupt ambient(stop);
    EXPECT_EQ(SharedVersionChain::create_or_attach(dir.file("new"), kEntries).error(),
              VersionChainError::io(IoErrorKind::Interrupted));
  }
  // The whole listing is compared, so neither "new" nor a leftover under another name may remain.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"chain"});
  EXPECT_TRUE(c.clear());
  EXPECT_EQ(fill(), kEntries);
}

// A damaged file (a link past the capacity, a cycle, a head past the capacity) never
// sends a walk outside the mapping or round for ever.
TEST(VersionChain, ADamagedChainEndsItsWalks) {
  ScratchDir dir;
  auto c = chain(dir, 4);
  for (std::uint64_t v : {1, 2, 3}) ASSERT_TRUE(c.push(v, text("x")));
  std::byte* base = c.mapping().base();
  // The index of the newest entry is the 32-bit word at byte 16 of the header.
  const std::uint32_t head = std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(base + 16)).load();
  // The link to the next older entry lies 8 bytes into each entry, so for entry 2 it is at 128 +
  // 64 * 2 + 8 = 264.
  auto older_of = [&](std::uint32_t i) { return reinterpret_cast<std::uint32_t*>(base + 128 + 64 * i + 8); };
  *older_of(head) = head;  // a cycle
  // Version 0 is below everything stored, so the walk cannot stop at a match and has to follow the
  // damaged link.
  EXPECT_FALSE(c.read_at(0));
  *older_of(head) = 1'000'000;  // past the capacity
  EXPECT_FALSE(c.read_at(0));
  // Version 3 sits in the head entry itself, so it is found before the bad link matters.
  EXPECT_EQ(str(c.read_at(3)->span()), "x");
  *reinterpret_cast<std::uint32_t*>(base + 16) = 77;  // the head past the capacity
  // Any stored version would satisfy this read at the first entry, so what ends it is the head
  // index being out of range.
  EXPECT_FALSE(c.read_at(~0ull));
  EXPECT_FALSE(c.current());
  EXPECT_EQ(c.push(9, text("x")).error(), VersionChainError::layout_mismatch());
}

// Pushers on threads (the race checker) and in processes, with versions from one shared
// counter: every push that succeeded is in the chain exactly once, and the count matches.
namespace {
// Shared by all writers: next hands out versions, and row w of pushed lists the versions writer w
// got in, with counts[w] as its length. A row has 2048 slots and there are 8 rows, so a writer may
// make at most 2048 tries and its number must be below 8.
struct PushLog {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> pushed[8][2048];
  std::atomic<std::uint32_t> counts[8];
};

void push_from_counter(SharedVersionChain& c, PushLog& log, int who, int tries) {
  for (int i = 0; i < tries; ++i) {
    // Drawing a version and pushing it are separate steps. If one writer draws 7 and another
    // pushes 8 first, the push of 7 is refused, so gaps in the chain are normal and only successes
    // are logged.
    const std::uint64_t v = log.next.fetch_add(1) + 1;
    auto stamp = stamped(v);
    // The count goes up before the slot is written, so the log may be read only once the writers
    // have been joined or waited for.
    if (c.push(v, stamp)) log.pushed[who][log.counts[who].fetch_add(1)].store(v);
  }
}

void expect_each_push_once(const SharedVersionChain& c, PushLog& log, int writers) {
  std::set<std::uint64_t> expected;
  for (int w = 0; w < writers; ++w) {
    for (std::uint32_t i = 0; i < log.counts[w].load(); ++i) expected.insert(log.pushed[w][i].load());
  }
  // The set merges repeats while the chain's count does not, so a version that went in twice would
  // make the two differ.
  EXPECT_EQ(c.count(), expected.size());
  // Walk the chain by reading below each version in turn.
  std::set<std::uint64_t> found;
  std::uint64_t below = ~0ull;
  // Each read asks for one less than the version just found. With 2, 5 and 6 stored, the reads at
  // the largest number, 5, 4 and 1 give 6, 5, 2 and nothing. The step limit ends the loop even if
  // the chain does not.
  for (std::size_t steps = 0; steps <= c.capacity(); ++steps) {
    auto at = c.read_at(below);
    if (!at) break;
    const std::uint64_t v = version_in(at->span());
    ASSERT_TRUE(v <= below && stamped_by(at->span(), v) && expected.count(v)) << "a value nobody pushed";
    EXPECT_TRUE(found.insert(v).second);
    // The counter starts at 1, so nothing older can follow. Going on from 0 would wrap below round
    // to the largest number and start again from the top.
    if (v == 0 || v == 1) break;
    below = v - 1;
  }
  EXPECT_EQ(found, expected);
}
}  // namespace

TEST(VersionChain, ConcurrentPushersEachLandOnce) {
  ScratchDir dir;
  {
    // 4 * 500 = 2000 pushes fit in 4096 entries, and 8 * 1500 = 12000 fit in the 16384 used for
    // the processes, so neither run can fill its chain.
    auto c = chain(dir, 4096, "threads");
    SharedWithChildren<PushLog> log;
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) threads.emplace_back([&, w] { push_from_counter(c, *log, w, 500); });
    for (auto& t : threads) t.join();
    expect_each_push_once(c, *log, 4);
  }
  auto c = chain(dir, 8 * 2048, "processes");
  SharedWithChildren<PushLog> log;
  std::vector<pid_t> pids;
  for (int w = 0; w < 8; ++w) {
    pids.push_back(fork_child([&, w] {
      // Each child attaches through the path and works on its own mapping; a failed attach ends it
      // with 2, which the parent's wait reports.
      auto mine = SharedVersionChain::open(dir.file("processes"), 8 * 2048);
      if (!mine) return 2;
      push_from_counter(*mine, *log, w, 1500);
      return 0;
    }));
  }
  for (pid_t p : pids) EXPECT_EQ(wait_child(p), 0);
  std::uint32_t total = 0;
  for (int w = 0; w < 8; ++w) total += log->counts[w].load();
  // Without a floor, a run in which nearly every push was refused would still match its own short
  // log.
  EXPECT_GT(total, 100u);
  expect_each_push_once(c, *log, 8);
}

// ---- the tile ----------------------------------------------------------------------------

TEST(TileCompare, EveryFormGivesTheScalarMask) {
  // The seed is fixed, so the round named in a failure comes up with the same numbers again.
  std::mt19937_64 rnd(5);
  std::vector<TileCompare> forms;
  for (std::size_t i = 0; i < kTileCompareCount; ++i) {
    if (tile_compare_supported(static_cast<TileCompare>(i))) forms.push_back(static_cast<TileCompare>(i));
  }
  ASSERT_TRUE(tile_compare_supported(TileCompare::Scalar));
  alignas(64) std::uint64_t v[16];
  for (int round = 0; round < 20'000; ++round) {
    // The picks crowd the edges of the range. Around 1 << 63 a signed comparison would go wrong:
    // that value would count as negative and so as below 1.
    const std::uint64_t pick[] = {0, 1, ~0ull, ~0ull - 1, 1ull << 63, (1ull << 63) - 1, rnd(), rnd() % 64};
    for (auto& x : v) x = pick[rnd() % 8];
    // One round in three takes the reader's version from the array, so that equality, which counts
    // as visible, is met often.
    const std::uint64_t reader = round % 3 == 0 ? v[rnd() % 16] : pick[rnd() % 8];
    const std::uint16_t want = tile_versions_at_or_below(TileCompare::Scalar, v, reader);
    for (TileCompare f : forms) {
      ASSERT_EQ(tile_versions_at_or_below(f, v, reader), want) << tile_compare_name(f) << " round " << round;
    }
  }
  std::printf("tile compare forms here: %zu, chosen %s\n", forms.size(),
              std::string(tile_compare_name(tile_compare_choice())).c_str());
}

TEST(TimePointTile, InsertsMasksAndPlaces) {
  ScratchDir dir;
  auto t = tile(dir);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("tile")), 1088u);
  EXPECT_EQ(std::memcmp(t.mapping().base(), "TPPTFMRZ", 8), 0);
  for (std::size_t f = 0; f < kTileCompareCount; ++f) {
    if (!tile_compare_supported(static_cast<TileCompare>(f))) continue;
    tile_compare_force_for_tests(static_cast<TileCompare>(f));
    EXPECT_EQ(t.visible_mask(~0ull), 0u);  // a new tile shows nothing, even its version-0 places
  }
  tile_compare_force_for_tests(std::nullopt);
  // insert returns the place it took, which is the lowest free one.
  EXPECT_EQ(*t.insert(5, text("five")), 0u);
  EXPECT_EQ(*t.insert(7, text("seven")), 1u);
  EXPECT_EQ(*t.insert(9, text("nine")), 2u);
  // Bit i stands for place i. With 5, 7 and 9 in places 0, 1 and 2, version 6 gives binary 001 =
  // 1, version 7 gives 011 = 3, and 100 gives 111 = 7.
  for (std::size_t f = 0; f < kTileCompareCount; ++f) {
    if (!tile_compare_supported(static_cast<TileCompare>(f))) continue;
    tile_compare_force_for_tests(static_cast<TileCompare>(f));
    EXPECT_EQ(t.visible_mask(6), 1u);
    EXPECT_EQ(t.visible_mask(7), 3u);
    EXPECT_EQ(t.visible_mask(100), 7u);
    EXPECT_EQ(t.visible_mask(4), 0u);
  }
  tile_compare_force_for_tests(std::nullopt);
  auto seen = t.visible(8);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].version, 5u);
  EXPECT_EQ(str(seen[1].span()), "seven");
  t.remove(1);
  EXPECT_FALSE(t.at(1));
  EXPECT_EQ(t.visible_mask(100), 5u);
  // The freed place 1 is used again before place 3 is touched. Unlike the chain, the tile takes
  // versions in any order, so 0 may follow 9.
  EXPECT_EQ(*t.insert(0, {}), 1u);
  EXPECT_EQ(*t.insert(~0ull, text("top")), 3u);
  EXPECT_EQ(t.visible_mask(0), 2u);
  // Place 3 holds the largest number, so one below it still shows only places 0 to 2, mask 7; the
  // largest number itself adds bit 3 and gives 15.
  EXPECT_EQ(t.visible_mask(~0ull - 1), 7u);
  EXPECT_EQ(t.visible_mask(~0ull), 15u);
  // Twelve inserts of the same version fill places 4 to 15; the tile allows repeats.
  for (int i = 4; i < 16; ++i) ASSERT_TRUE(t.insert(1, {}));
  EXPECT_TRUE(t.full());
  EXPECT_EQ(t.insert(1, {}).error().code, TileError::Code::Full);
  t.remove(3);
  EXPECT_EQ(*t.insert(2, {}), 3u);
}

// An insert held between filling its place and publishing it: no reader sees the place,
// not even with the version it held before (0 in a new file, visible to everyone).
TEST(TimePointTile, AnUnfinishedInsertIsNeverShown) {
  ScratchDir dir;
  auto t = tile(dir);
  // The hook below captures nothing, so the stage it shares with the test must be static. It is
  // set back to 0 in case the test runs more than once in a process.
  static std::atomic<int> stage{0};
  stage = 0;
  // Runs on the writer's thread inside insert: stage 1 reports that the place is filled, and the
  // writer then waits for stage 2 before publishing.
  SharedTimePointTile::publish_pause_for_tests = [] {
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  };
  std::thread writer([&] { (void)t.insert(3, text("held")); });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(t.visible_mask(~0ull), 0u);
  EXPECT_TRUE(t.visible(~0ull).empty());
  EXPECT_FALSE(t.at(0));
  EXPECT_TRUE(t.full() == false);
  // The writer must be released before the join, or both threads would wait for ever.
  stage = 2;
  writer.join();
  // Taken away only after the writer has ended. Left in place, it would make the next insert set
  // the stage to 1 and wait for a 2 that nobody sends.
  SharedTimePointTile::publish_pause_for_tests = nullptr;
  EXPECT_EQ(t.visible_mask(3), 1u);
  EXPECT_EQ(t.visible_mask(2), 0u);
}

// Writers insert (versions from one counter, so none repeats) and remove on threads
// while readers check that every place they are shown is whole and at or below their
// version.
TEST(TimePointTile, ReadersSeeOnlyWholePlacesAtOrBelowTheirVersion) {
  ScratchDir dir;
  auto t = tile(dir);
  std::atomic<std::uint64_t> next{1};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> bad{0}, shown{0};
  const int rounds = quenlor::testing::kSanitized ? 2'000 : 50'000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const std::uint64_t v = next.fetch_add(1);
        auto stamp = stamped(v);
        // Each of the three writers holds at most one place at a time, so the tile never fills,
        // and the same few places are refilled over and over under the readers.
        if (auto lane = t.insert(v, stamp)) t.remove(*lane);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        // next is the version to be drawn next, so this is one below the newest drawn: at 10,
        // version 9 may be going in while the reader asks for 8 and must not see it. Before the
        // first draw it wraps to the largest number, which admits everything.
        const std::uint64_t at = next.load() - 2;
        for (const TilePlace& p : t.visible(at)) {
          shown.fetch_add(1);
          if (p.version > at || !stamped_by(p.span(), p.version)) bad.fetch_add(1);
        }
        const std::uint16_t mask = t.visible_mask(at);
        // Visits the set bits from the lowest up: mask 6 gives places 1 and 2. A place may be
        // emptied or refilled between the mask and at, so an absent one is fine and a newer
        // version is not counted as bad; only a torn value is.
        for (std::uint32_t m = mask; m != 0; m &= m - 1) {
          if (auto p = t.at(static_cast<std::uint32_t>(std::countr_zero(m))); p && !stamped_by(p->span(), p->version)) {
            bad.fetch_add(1);
          }
        }
      }
    });
  }
  // Writers are threads 0 to 2 and readers 3 and 4. The readers loop until done is set, so the
  // writers have to be joined first.
  for (int w = 0; w < 3; ++w) threads[w].join();
  done = true;
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(t.taken(), 0u);
  std::printf("places shown to readers: %llu\n", static_cast<unsigned long long>(shown.load()));
}

// A reset of each kind while another process reads in a loop: the reader never faults
// (the file is rewritten where it stands and never shrinks).
TEST(ChainAndTile, AResetUnderAReaderInAnotherProcessDoesNotCrashIt) {
  ScratchDir dir;
  auto c = chain(dir, 64);
  auto t = tile(dir);
  for (std::uint64_t v = 1; v <= 40; ++v) ASSERT_TRUE(c.push(v, stamped(v)));
  for (std::uint64_t v = 1; v <= 10; ++v) ASSERT_TRUE(t.insert(v, stamped(v)));
  // Moves from 0 to 1 when the child has attached and to 2 when it should leave.
  SharedWithChildren<std::atomic<int>> stop;
  SharedWithChildren<std::atomic<long>> loops;
  pid_t reader = fork_child([&] {
    auto mine_c = SharedVersionChain::open(dir.file("chain"), 64);
    auto mine_t = SharedTimePointTile::open(dir.file("tile"));
    if (!mine_c || !mine_t) return 2;
    stop->store(1);  // attached: the resets may start
    std::uint64_t sum = 0;
    while (stop->load() == 1) {
      for (std::uint64_t v = 0; v < 50; v += 7) {
        if (auto got = mine_c->read_at(v)) sum += got->length;
      }
      for (const TilePlace& p : mine_t->visible(~0ull)) sum += p.length;
      if (auto got = mine_c->current()) sum += got->first;
      (void)mine_c->push(sum | 1ull << 62, {});  // pushes too, meeting whatever a reset left
      loops->fetch_add(1);
    }
    return 0;
  });
  // Waits up to about 20 seconds. A child that could not attach never sets 1, and the check after
  // the loop then fails.
  for (int i = 0; i < 20000 && stop->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(stop->load(), 1);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Runs at least 600 resets, then goes on until the reader has made 5000 loops or 20 seconds have
  // passed.
  for (int round = 0; round < 600 || (loops->load() < 5000 && std::chrono::steady_clock::now() < give_up);
       ++round) {
    // Cycles through 16, 64 and 200 entries, so the chain becomes both smaller and larger than the
    // 64 the reader attached with.
    const std::uint64_t capacity = round % 3 == 0 ? 16 : (round % 3 == 1 ? 64 : 200);
    auto rc = SharedVersionChain::reset(dir.file("chain"), capacity);
    ASSERT_TRUE(rc) << rc.error().debug();
    // The results are ignored because the child may get in first with a version of 2^62 or more,
    // after which 1 to 10 are out of order.
    for (std::uint64_t v = 1; v <= 10; ++v) (void)rc->push(v, stamped(v));
    auto rt = SharedTimePointTile::reset(dir.file("tile"));
    ASSERT_TRUE(rt) << rt.error().debug();
    for (std::uint64_t v = 1; v <= 5; ++v) (void)rt->insert(v, stamped(v));
  }
  *stop = 2;
  EXPECT_EQ(wait_child(reader), 0);
  // Never shrunk: the file is as long as the largest capacity it was reset at.
  EXPECT_EQ(quenlor::testing::file_size(dir.file("chain")), 128u + 200 * 64);
  EXPECT_GE(loops->load(), 5000);
  // Going back to 64 entries empties the chain but leaves the file at 128 + 200 * 64 = 12928
  // bytes.
  auto last = SharedVersionChain::reset(dir.file("chain"), 64);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->count(), 0u);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("chain")), 128u + 200 * 64);
}

TEST(ChainAndTile, ResetRefusesWhatIsNotOurs) {
  ScratchDir dir;
  // 2000 bytes are more than either kind needs here (384 for the chain, 1088 for the tile), so
  // shortness is not why they are refused.
  quenlor::testing::write_file(dir.file("other"), std::string(2000, 'x'));
  EXPECT_EQ(SharedVersionChain::reset(dir.file("other"), 4).error(), VersionChainError::layout_mismatch());
  EXPECT_EQ(SharedTimePointTile::reset(dir.file("other")).error(), TileError::layout_mismatch());
  EXPECT_EQ(quenlor::testing::file_size(dir.file("other")), 2000u);
  ASSERT_EQ(::symlink(dir.file("other").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(SharedTimePointTile::reset(dir.file("link")));
  EXPECT_EQ(quenlor::testing::file_size(dir.file("other")), 2000u);
  // A tile whose payload size word is wrong is refused by open and remade by reset.
  auto t = tile(dir);
  *reinterpret_cast<std::uint32_t*>(t.mapping().base() + 12) = 55;
  EXPECT_EQ(SharedTimePointTile::open(dir.file("tile")).error(), TileError::layout_mismatch());
  EXPECT_TRUE(SharedTimePointTile::reset(dir.file("tile")));
  EXPECT_TRUE(SharedTimePointTile::open(dir.file("tile")));
  // A missing path is made.
  EXPECT_EQ(SharedVersionChain::reset(dir.file("fresh"), 2)->capacity(), 2u);
}

// Each operation leaves records in its structure's ring, with a kind number and flags. The numbers
// beside the calls are the kinds expected, in call order, and the lists at the end repeat them.
TEST(ChainAndTile, ObservationKinds) {
  ScratchDir dir;
  auto c = chain(dir, 1);
  auto t = tile(dir);
  observation_ring_register(c.observed().ring);
  observation_ring_register(t.observed().ring);
  EXPECT_FALSE(c.current());                // 3 empty
  ASSERT_TRUE(c.push(5, text("a")));         // 1
  // The only entry is taken, so this push is refused as Full, which is recorded with the contended
  // flag.
  EXPECT_FALSE(c.push(6, text("b")));        // 1 contended (Full)
  EXPECT_TRUE(c.read_at(5));                 // 2
  EXPECT_FALSE(c.read_at(4));                // 2 empty
  EXPECT_EQ(t.visible_mask(1), 0u);          // 4 empty
  ASSERT_TRUE(t.insert(3, text("x")));       // 1
  EXPECT_FALSE(t.at(5));                     // 2 empty
  EXPECT_EQ(t.visible(9).size(), 1u);        // 4, then 2 for the place
  for (int i = 1; i < 16; ++i) (void)t.insert(1, {});
  EXPECT_FALSE(t.insert(1, {}));             // 1 contended
  struct Want {
    std::uint16_t kind, flags;
  };
  // Takes records one by one in the order they were made. A missing record ends the comparison
  // there, since the assertion returns from the lambda.
  auto expect = [](Observed& o, std::initializer_list<Want> wants) {
    int at = 0;
    for (const Want w : wants) {
      auto got = observation_ring_take(o.ring);
      ASSERT_TRUE(got) << "record " << at;
      EXPECT_EQ(got->op_kind, w.kind) << "record " << at;
      EXPECT_EQ(got->flags, w.flags) << "record " << at;
      ++at;
    }
  };
  expect(c.observed(), {{3, kObservedEmpty}, {1, 0}, {1, kObservedContended}, {2, 0}, {2, kObservedEmpty}});
  // Five records come from four calls, because visible(9) leaves one for the scan and one for the
  // place it read.
  expect(t.observed(), {{4, kObservedEmpty}, {1, 0}, {2, kObservedEmpty}, {4, 0}, {2, 0}});
}
