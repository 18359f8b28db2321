/*
 * Drives a file-backed set of 64-bit integers that can move between a list form and a map form. A
 * state word in its own file names the current form and version, and the values lie in a backing
 * file whose name carries both. The tests migrate, reset and reopen the set, rewrite its state
 * word on disk, and race threads and forked processes on it. A handle therefore has to follow
 * changes it did not make itself, and the checks compare state word, file names and contents
 * afterwards.
 */
#include "vrel/containers/shared_universal.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

using Code = UniversalError::Code;

// Creates the set when its files are missing and attaches otherwise, so a second call on the same
// path sees the same values.
SharedUniversal make(const std::string& path, std::uint64_t capacity) {
  auto s = SharedUniversal::create_or_attach(path, capacity);
  EXPECT_TRUE(s) << (s ? "" : s.error().debug());
  return std::move(*s);
}

// Replaces the state word on disk without telling the handles that have it open. The file must
// exist already: opening for both reading and writing neither creates nor truncates it, so the
// bytes around the word survive. The stream flushes when it goes out of scope, before the caller
// continues.
void poke_state(const std::string& path, std::uint64_t word) {
  std::fstream f(SharedUniversal::state_path(path), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(8);
  f.write(reinterpret_cast<const char*>(&word), 8);
}

// Drops order and duplicates, so a comparison holds for either form. Where duplicates matter, the
// size of the raw vector must be checked too.
std::set<std::uint64_t> as_set(const std::vector<std::uint64_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(Universal, FileNamesVersionsAndForms) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  SharedUniversal set = make(s, 16);
  EXPECT_TRUE(std::filesystem::exists(dir.file("s.state.bin")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("s-g0-v0-vec.bin")));
  for (std::uint64_t v : {5, 5, 7}) ASSERT_TRUE(set.insert(v));
  // The list form keeps duplicates: 5, 5, 7 has length 3 here, and only the move to a map brings
  // it down to 2.
  EXPECT_EQ(*set.len(), 3u);
  ASSERT_TRUE(set.migrate(SetForm::Map));
  EXPECT_TRUE(std::filesystem::exists(dir.file("s-g0-v1-map.bin")));
  EXPECT_EQ(*set.len(), 2u);
  ASSERT_TRUE(set.migrate(SetForm::Map));
  EXPECT_EQ(set.state().version().migrations, 1u) << "moving to where it is does nothing";
  ASSERT_TRUE(set.migrate(SetForm::List));
  EXPECT_TRUE(std::filesystem::exists(dir.file("s-g0-v2-vec.bin")));
  EXPECT_EQ(as_set(*set.snapshot()), (std::set<std::uint64_t>{5, 7}));
  // The counter follows insert calls, not values held, so it stays at 3 although migration merged
  // the two fives.
  EXPECT_EQ(set.inserts(), 3u);

  // A full list refuses, and the insert still counts.
  SharedUniversal two = make(dir.file("two"), 2);
  ASSERT_TRUE(two.insert(1));
  ASSERT_TRUE(two.insert(2));
  EXPECT_EQ(two.insert(3).error().code, Code::Full);
  EXPECT_EQ(two.inserts(), 3u);
  SharedUniversal one = make(dir.file("one"), 1);
  // This migration fails, and a failed one must leave no trace: the state word still reads 0, the
  // list at version (0, 0), and no map file stays behind.
  EXPECT_EQ(one.migrate(SetForm::Map).error().code, Code::MapError);
  EXPECT_EQ(one.state().bits, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("one-g0-v1-map.bin")));
  EXPECT_EQ(SharedUniversal::create_or_attach(dir.file("zero"), 0).error().code, Code::LayoutMismatch);
  EXPECT_EQ(SharedUniversal::create_or_attach(dir.file("huge"), 1ull << 32).error().code, Code::LayoutMismatch);
  EXPECT_FALSE(std::filesystem::exists(dir.file("huge.state.bin")));
}

TEST(Universal, VersionsWrapAndRunOut) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  { SharedUniversal set = make(s, 16); }
  // The second field is at its 32-bit maximum, so the next migration has to carry into the first:
  // (0, 0xFFFFFFFF) becomes (1, 0), and the new file is named g1-v0.
  const SetVersion last{0, 0xFFFF'FFFF};
  poke_state(s, StateWord::of(SetForm::List, last).bits);
  SharedUniversal set = make(s, 16);  // the constructor makes the backing the word names
  ASSERT_TRUE(set.insert(9));
  ASSERT_TRUE(set.migrate(SetForm::Map));
  EXPECT_EQ(set.state().version(), (SetVersion{1, 0}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("s-g1-v0-map.bin")));
  EXPECT_TRUE(*set.contains(9));
  // With both fields at their maximum there is nothing left to carry into. Migration must refuse
  // and leave the word as it was, since wrapping to (0, 0) would reuse old versions.
  const std::uint64_t exhausted = StateWord::of(SetForm::List, {0xFFFF, 0xFFFF'FFFF}).bits;
  poke_state(s, exhausted);
  auto again = SharedUniversal::create_or_attach(s, 16);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->migrate(SetForm::Map).error().code, Code::VersionExhausted);
  EXPECT_EQ(again->state().bits, exhausted);
  // The word 2 names no valid form. The handle opened earlier notices on its next insert because
  // it reads the word again, and a fresh open refuses it as well.
  poke_state(s, 2);
  EXPECT_EQ(set.insert(1).error().code, Code::InvalidStrategy);
  EXPECT_EQ(SharedUniversal::open(s, 16).error().code, Code::InvalidStrategy);
}

TEST(Universal, AMissingBackingIsMadeByTheConstructorAndRefusedByOpen) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  { SharedUniversal set = make(s, 16); }
  std::filesystem::remove(dir.file("s-g0-v0-vec.bin"));
  EXPECT_EQ(SharedUniversal::open(s, 16).error().code, Code::VecError);
  { SharedUniversal set = make(s, 16); ASSERT_TRUE(set.migrate(SetForm::Map)); }
  std::filesystem::remove(dir.file("s-g0-v1-map.bin"));
  // The error depends on the form the state word names: a missing list gave VecError above, while
  // a missing map carries the map's own NotFound.
  EXPECT_EQ(SharedUniversal::open(s, 16).error(), UniversalError::of_map(HashMapError::io(IoErrorKind::NotFound)));
  EXPECT_TRUE(make(s, 16).len());
  EXPECT_EQ(SharedUniversal::open(s, 32).error().code, Code::LayoutMismatch);
}

// Four threads insert through one handle while a fifth migrates it 100 times.
TEST(Universal, InsertsThroughTheMigratingHandleAreNeverLost) {
  ScratchDir dir;
  // Room for 32,768 values, well above the 12,000 inserted, so a refusal for lack of space cannot
  // hide a lost insert.
  SharedUniversal set = make(dir.file("s"), 1 << 15);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  constexpr std::uint64_t kEach = 3000;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        // Each thread has its own range, for example 6000 to 8999 for t = 2, so one lost insert
        // leaves the final set smaller than 12,000.
        if (!set.insert(t * kEach + i)) failed = true;
      }
    });
  }
  std::thread migrator([&] {
    for (int n = 0; n < 100; ++n) {
      // The set starts as a list and n = 0 asks for a map, so each call changes the form and the
      // version ends at exactly 100.
      if (!set.migrate(n % 2 == 0 ? SetForm::Map : SetForm::List)) failed = true;
    }
  });
  for (auto& th : threads) th.join();
  migrator.join();
  EXPECT_FALSE(failed);
  const auto values = as_set(*set.snapshot());
  EXPECT_EQ(values.size(), 4 * kEach);
  EXPECT_EQ(set.state().version().migrations, 100u);
}

// Two processes migrate the same set at once, 1,000 rounds: the set moves once per
// round, its backing holds every value once, and both follow it.
TEST(Universal, RacingMigrationsMoveTheSetOncePerRound) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  {
    // The inner scope closes this handle before the fork, so the children attach with handles of
    // their own.
    SharedUniversal set = make(s, 256);
    for (std::uint64_t v = 0; v < 50; ++v) ASSERT_TRUE(set.insert(v));
  }
  struct Rounds {
    std::atomic<std::uint32_t> arrived;
    std::atomic<std::uint32_t> bad;
  };
  SharedWithChildren<Rounds> rounds;
  constexpr std::uint32_t kRounds = 1000;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(fork_child([&] {
      auto set = SharedUniversal::create_or_attach(s, 256);
      if (!set) return 1;
      for (std::uint32_t r = 0; r < kRounds; ++r) {
        // The count is never reset: round 0 waits for 2 arrivals, round 1 for 4. A process arrives
        // once and then spins, so neither can run a round ahead.
        rounds->arrived.fetch_add(1);
        while (rounds->arrived.load() < 2 * (r + 1)) sched_yield();  // both start the round together
        // Both ask for the same form, so the one that comes second must find the move done and
        // still report success.
        if (!set->migrate(r % 2 == 0 ? SetForm::Map : SetForm::List)) rounds->bad.fetch_add(1);
        auto n = set->len();  // follows the other's migration too
        // The next move needs both processes to arrive again, so the version holds still while it
        // is compared here.
        if (!n || *n != 50 || set->cached_version() != set->state().version()) rounds->bad.fetch_add(1);
      }
      return 0;
    }));
  }
  for (pid_t k : kids) ASSERT_EQ(wait_child(k, std::chrono::seconds(120)), 0);
  EXPECT_EQ(rounds->bad.load(), 0u);
  SharedUniversal set = make(s, 256);
  EXPECT_EQ(set.state().version().migrations, kRounds);
  const auto values = *set.snapshot();
  // The last round, r = 999, ends in the list form, which would keep duplicates. The raw size
  // shows values copied twice, the set's size shows values lost.
  EXPECT_EQ(values.size(), 50u);
  EXPECT_EQ(as_set(values).size(), 50u);
}

// A reset by another process is followed, also down to a lower version, and the next
// migration brings back nothing from before the reset.
TEST(Universal, ResetsAreFollowedAndNothingComesBack) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  SharedUniversal set = make(s, 64);
  ASSERT_TRUE(set.insert(1));
  ASSERT_TRUE(set.migrate(SetForm::Map));
  ASSERT_TRUE(set.migrate(SetForm::List));
  ASSERT_TRUE(set.migrate(SetForm::Map));  // at (0, 3), holding 1
  pid_t kid = fork_child([&] { return SharedUniversal::reset(s, 64) ? 0 : 1; });
  ASSERT_EQ(wait_child(kid), 0);
  // The handle still remembers (0, 3) while the files are back at (0, 0). Following only higher
  // versions would miss the reset.
  ASSERT_TRUE(set.insert(2));
  EXPECT_EQ(set.cached_version(), (SetVersion{0, 0})) << "followed the reset down to (0, 0)";
  EXPECT_EQ(as_set(*set.snapshot()), (std::set<std::uint64_t>{2}));
  ASSERT_TRUE(set.migrate(SetForm::Map));  // (0, 1) again: built afresh, not the old file
  EXPECT_EQ(as_set(*set.snapshot()), (std::set<std::uint64_t>{2}));
  // The reset also cleared the insert counter, so only the insert of 2 is counted.
  EXPECT_EQ(set.inserts(), 1u);
}

TEST(Universal, ResetsNeverCrashHoldersThatInsertAndLookUp) {
  ScratchDir dir;
  const std::string s = dir.file("s");
  { SharedUniversal set = make(s, 4096); }
  SharedWithChildren<std::atomic<int>> stop;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(fork_child([&, p] {
      auto set = SharedUniversal::create_or_attach(s, 4096);
      if (!set) return 1;
      for (std::uint64_t n = 0; stop->load() == 0; ++n) {
        (void)set->insert(n % 1000);  // a full list may refuse; it must not crash
        (void)set->contains(n % 777);
        // Only the first child migrates, every 500 steps: to a map at n = 0, to a list at 500, to
        // a map at 1000. Results are ignored because a reset may come in between at any step.
        if (p == 0 && n % 500 == 0) (void)set->migrate(n % 1000 == 0 ? SetForm::Map : SetForm::List);
      }
      return 0;
    }));
  }
  for (int r = 0; r < 30; ++r) {
    ASSERT_TRUE(SharedUniversal::reset(s, 4096));
    // The pause lets the children work on the set between two resets.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop->store(1);
  for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
}
