/*
 * Drives a cell that holds one shared value: readers borrow the value through a guard or take a
 * counted reference with load, while writers replace it by store, swap, compare_swap or
 * cow_update. The tracked values count themselves as they are built and destroyed, so a lost or
 * doubled reference shows as a wrong count. Later tests look at what a reading thread leaves
 * behind when it exits, then at readers and writers racing.
 */
#include "core/swap_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quenlor;

namespace {

// A value that counts how many of its kind are alive, to catch leaks and
// early frees.
std::atomic<int> g_live{0};
struct Tracked {
  explicit Tracked(int v) : value(v) { g_live.fetch_add(1); }
  Tracked(const Tracked& o) : value(o.value) { g_live.fetch_add(1); }
  ~Tracked() {
    // A negative value marks a destroyed one; the tests store only zero or more, so the race test
    // counts a read below zero as an early free.
    value = -1;
    g_live.fetch_sub(1);
  }
  int value;
};

Shared<Tracked> tracked(int v) { return make_shared_value<Tracked>(v); }

// TearDown runs after the test body has returned and its cells, guards and references are gone, so
// a count above zero is a leak and one below zero a second free.
class SwapCellTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "a value leaked or was freed twice"; }
};

}  // namespace

TEST_F(SwapCellTest, LoadStoreSwapKeepCountsExact) {
  {
    SwapCell<Tracked> cell(tracked(1));
    Shared<Tracked> a = cell.load();
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ(a.use_count(), 2);  // the cell's and ours

    Shared<Tracked> old = cell.swap(tracked(2));
    EXPECT_EQ(old.get(), a.get());
    EXPECT_EQ(cell.load()->value, 2);
    // Only the cell still holds value 2, since the temporary from load died with its statement, so
    // this store frees it.
    cell.store(tracked(3));
    EXPECT_EQ(g_live.load(), 2);  // 1 (held by a and old) and 3
    EXPECT_EQ(cell.guard()->value, 3);
  }
}

TEST_F(SwapCellTest, PaidGuardKeepsItsValueAlive) {
  SwapCell<Tracked> cell(tracked(1));
  {
    SwapCellGuard<Tracked> g = cell.guard();
    cell.store(tracked(2));  // pays the guard's debt with a reference
    // Value 2 has no other holder and is freed here, which leaves the guard's 1 and the cell's 3
    // alive.
    cell.store(tracked(3));
    EXPECT_EQ(g->value, 1);
    EXPECT_EQ(g_live.load(), 2);
  }
  EXPECT_EQ(g_live.load(), 1);
  EXPECT_EQ(cell.load()->value, 3);
}

TEST_F(SwapCellTest, ManyGuardsOnOneThreadGrowAndRelease) {
  SwapCell<Tracked> cell(tracked(0));
  std::vector<SwapCellGuard<Tracked>> guards;
  for (int i = 0; i < 30; ++i) {
    guards.push_back(cell.guard());
    // Stores follow guards 0, 4 and so on to 28, so guards 1 to 4 share value 1, and guard 29 is
    // released with no store after it.
    if (i % 4 == 0) cell.store(tracked(i + 1));  // pay some debts, leave others
  }
  for (std::size_t i = 0; i < guards.size(); ++i) EXPECT_GE(guards[i]->value, 0);
  guards.clear();
  EXPECT_EQ(g_live.load(), 1);
  // The slots are free again: a fresh round of guards is released cleanly too.
  for (int i = 0; i < 20; ++i) guards.push_back(cell.guard());
  guards.clear();
}

TEST_F(SwapCellTest, CompareSwapWithStaleExpectedChangesNothing) {
  SwapCell<Tracked> cell(tracked(1));
  // Keeping the old value alive stops its address from being reused for a later one, so the stale
  // pointer cannot match the cell's by chance.
  Shared<Tracked> stale = cell.load();
  cell.store(tracked(2));
  Shared<Tracked> offered = tracked(3);
  Tracked* offered_at = offered.get();
  EXPECT_FALSE(cell.compare_swap(stale.get(), offered));
  EXPECT_EQ(offered.get(), offered_at);
  EXPECT_EQ(offered.use_count(), 1);
  EXPECT_EQ(cell.load()->value, 2);

  Shared<Tracked> current = cell.load();
  EXPECT_TRUE(cell.compare_swap(current.get(), offered));
  // Success moves the caller's reference into the cell; the failed attempt above left it with the
  // caller, count still 1.
  EXPECT_FALSE(offered);
  EXPECT_EQ(cell.load()->value, 3);
}

TEST_F(SwapCellTest, OptionalFlavourMayBeEmpty) {
  OptionalSwapCell<Tracked> cell;
  EXPECT_FALSE(cell.load());
  EXPECT_FALSE(cell.guard());
  cell.store(tracked(7));
  EXPECT_EQ(cell.guard()->value, 7);
  EXPECT_EQ(cell.swap(Shared<Tracked>())->value, 7);
  EXPECT_FALSE(cell.load());
}

TEST_F(SwapCellTest, NeverEmptyCellRefusesNull) {
  try {
    SwapCell<Tracked> cell{Shared<Tracked>()};
    FAIL() << "an empty first value was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a SwapCell always holds a value");
  }
}

TEST_F(SwapCellTest, ExitedThreadsNodeIsReused) {
  SwapCell<Tracked> cell(tracked(1));
  std::thread([&] { (void)cell.load(); }).join();
  // The first thread has left a node free by now. The threads below run one after another, each
  // joined before the next starts, so one node is enough for them all.
  const std::size_t nodes = swap_cell_detail::debt_node_count();
  for (int i = 0; i < 4; ++i) std::thread([&] { EXPECT_EQ(cell.guard()->value, 1); }).join();
  EXPECT_EQ(swap_cell_detail::debt_node_count(), nodes);
}

namespace {
SwapCell<Tracked>* g_teardown_cell = nullptr;
std::atomic<int> g_teardown_seen{0};
// Destroyed after the cell's own thread-exit hook, because it is constructed
// before the thread's first read registers that hook.
struct ReadsAtTeardown {
  ~ReadsAtTeardown() {
    g_teardown_seen = g_teardown_cell->load()->value;
    auto g = g_teardown_cell->guard();
    g_teardown_seen += g->value;
  }
};
thread_local ReadsAtTeardown t_reads_at_teardown;
}  // namespace

TEST_F(SwapCellTest, ReadDuringThreadTeardownWorksAndGivesNodeUp) {
  SwapCell<Tracked> cell(tracked(21));
  g_teardown_cell = &cell;
  std::thread([&] {
    (void)&t_reads_at_teardown;  // constructed first
    (void)cell.load();           // registers the exit hook
  }).join();
  // The load and the guard in the destructor each read 21, hence 42.
  EXPECT_EQ(g_teardown_seen.load(), 42);
  const std::size_t nodes = swap_cell_detail::debt_node_count();
  // One more reader must find a free node; the count would grow if the reads during teardown had
  // kept theirs.
  std::thread([&] { (void)cell.load(); }).join();
  EXPECT_EQ(swap_cell_detail::debt_node_count(), nodes);
}

TEST_F(SwapCellTest, ConcurrentCowUpdatesEachApplyOnce) {
  using List = std::vector<int>;
  SwapCell<List> cell(make_shared_value<List>());
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The edit builds a fresh copy from the list it is handed and leaves that list alone, so
        // running it again after losing to another writer would not append twice.
        cell.cow_update([&](const List* old) {
          auto next = make_shared_value<List>(*old);
          // Gives each append its own number from 0 to 1199, such as 605 for thread 2 at step 5,
          // so a lost edit shows as a 0 in seen and a repeated one as a 2.
          next->push_back(t * kEach + i);
          return next;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  List final_list = *cell.load();
  ASSERT_EQ(final_list.size(), std::size_t(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  for (int v : final_list) ++seen[v];
  for (int c : seen) EXPECT_EQ(c, 1);
  // An edit that answers nothing writes nothing.
  List* before = cell.load().get();
  cell.cow_update([](const List*) { return Shared<List>(); });
  EXPECT_EQ(cell.load().get(), before);
}

TEST_F(SwapCellTest, ReadersAndWritersRaceWithoutLossOrEarlyFree) {
  SwapCell<Tracked> cell(tracked(0));
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto g = cell.guard();
        auto g2 = cell.guard();
        Shared<Tracked> s = cell.load();
        if (g->value < 0 || g2->value < 0 || s->value < 0) bad.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= 3000; ++i) {
        if (i % 2) {
          cell.store(tracked(i));
        } else {
          Shared<Tracked> cur = cell.load();
          Shared<Tracked> next = tracked(i + w);
          // The result is ignored on purpose: when the other writer got in first, next keeps the
          // offered value and frees it at the end of the step.
          cell.compare_swap(cur.get(), next);
        }
      }
    });
  }
  // Threads 0 to 2 read until stop is set, while 3 and 4 write and end by themselves, so the
  // writers are joined first to keep readers running throughout.
  threads[3].join();
  threads[4].join();
  stop = true;
  for (int r = 0; r < 3; ++r) threads[r].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(g_live.load(), 1);
}
