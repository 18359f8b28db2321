#include "vrel/versioned/shared_epochs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using quenlor::testing::fork_child;
using quenlor::testing::ScratchDir;
using quenlor::testing::SharedWithChildren;
using quenlor::testing::wait_child;

namespace {

const Interrupt kNoStop{};
constexpr SeqlockWait kWait{&kNoStop};

SharedEpochs make(const std::string& path, std::uint64_t capacity) {
  auto e = SharedEpochs::create_or_attach(path, capacity);
  EXPECT_TRUE(e) << (e ? "" : e.error().debug());
  return std::move(*e);
}

// The slots of one row, read straight from the file.
const HolderSlot& pin_slot(const SharedEpochs& e, std::size_t i) {
  return reinterpret_cast<const HolderSlot*>(e.mapping().base() + 64)[i];
}
const HolderSlot& ticket_slot(const SharedEpochs& e, std::size_t i) {
  return reinterpret_cast<const HolderSlot*>(e.mapping().base() + 64 + 64 * e.capacity())[i];
}

bool await(const std::atomic<int>& counter, int want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counter.load() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

struct Report {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> epoch{0};
};

Report* g_report = nullptr;
void stop_here() {
  g_report->ready.fetch_add(1);
  for (;;) ::pause();  // killed here
}

}  // namespace

TEST(Epochs, RowsErrorsAndOutOfRangeSlots) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 2);
  EXPECT_EQ(quenlor::testing::file_size(dir.file("e")), 64u + 128u * 2);
  EXPECT_EQ(e.holders_pin(kWait), (std::pair<std::size_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(e.advance(), 1u);
  EXPECT_EQ(e.holders_pin(kWait), (std::pair<std::size_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(e.holders_pin(kWait).error(), EpochsError::pins_exhausted());
  EXPECT_EQ(e.holders_reclaim_horizon(kWait).value(), 0u);
  ASSERT_TRUE(e.holders_unpin(0));
  EXPECT_EQ(e.holders_reclaim_horizon(kWait).value(), 1u);
  EXPECT_EQ(pin_slot(e, 0).value.load(), 0u);
  EXPECT_EQ(pin_slot(e, 0).pid(), 0);

  // Nothing past either row is written.
  const std::vector<std::byte> before(e.mapping().bytes().begin(), e.mapping().bytes().end());
  EXPECT_EQ(e.holders_unpin(2).error(), EpochsError::slot_out_of_range(2, 2));
  EXPECT_EQ(e.publish_ticket(2).error(), EpochsError::slot_out_of_range(2, 2));
  EXPECT_EQ(e.publish_ticket(~std::size_t{0}).error().text(),
            "slot 18446744073709551615 is beyond the table's 2 slots");
  EXPECT_TRUE(std::equal(before.begin(), before.end(), e.mapping().bytes().begin()));

  struct Case {
    EpochsError err;
    const char* text;
    const char* debug;
  };
  for (const Case& c : {Case{EpochsError::pins_exhausted(), "every pin slot is held", "PinsExhausted"},
                        Case{EpochsError::tickets_exhausted(), "every ticket slot is held", "TicketsExhausted"},
                        Case{EpochsError::layout_mismatch(), "epoch table layout mismatch", "LayoutMismatch"},
                        Case{EpochsError::io(IoErrorKind::NotFound), "epoch table io error: entity not found",
                             "IoError(NotFound)"}}) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
  EXPECT_EQ(SharedEpochs::create_or_attach(dir.file("e"), 3).error(), EpochsError::layout_mismatch());
  EXPECT_EQ(SharedEpochs::attach(dir.file("e"), 1).error(), EpochsError::layout_mismatch());
  EXPECT_EQ(SharedEpochs::attach(dir.file("missing"), 1).error(), EpochsError::io(IoErrorKind::NotFound));
  EXPECT_EQ(SharedEpochs::attach(dir.file("e"), 0).error(), EpochsError::layout_mismatch());
  EXPECT_TRUE(e.holders_unpin(1));
}

TEST(Epochs, ATableWithoutSlots) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 0);
  EXPECT_EQ(e.holders_pin(kWait).error(), EpochsError::pins_exhausted());
  EXPECT_EQ(e.claim_ticket().error(), EpochsError::tickets_exhausted());
  EXPECT_EQ(e.advance(), 1u);
  EXPECT_EQ(e.holders_reclaim_horizon(kWait).value(), 1u);
}

// A reserved epoch (all ones, or 0 as epoch + 1) never matches a free or half-claimed
// slot, even one that still carries a dead holder's pid.
TEST(Epochs, FreeDeadTicketIgnoresReservedWords) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 1);
  pid_t gone = fork_child([] { return 0; });
  ASSERT_EQ(wait_child(gone), 0);
  auto& slot = const_cast<HolderSlot&>(ticket_slot(e, 0));
  slot.owner.store(static_cast<std::uint32_t>(gone));  // a free slot with a stale dead pid
  EXPECT_FALSE(e.free_dead_ticket(~std::uint64_t{0}));
  slot.value.store(kHolderTaking);
  EXPECT_FALSE(e.free_dead_ticket(~std::uint64_t{0} - 1));
  EXPECT_EQ(slot.value.load(), kHolderTaking);
  EXPECT_TRUE(e.holders_dead_tickets().empty());
}

TEST(Epochs, SigkilledHoldersAreReclaimed) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 2);
  SharedWithChildren<Report> report;
  pid_t holder = fork_child([&] {
    auto mine = SharedEpochs::attach(dir.file("e"), 2);
    if (!mine || !mine->holders_pin(kWait) || !mine->claim_ticket()) return 1;
    report->ready.fetch_add(1);
    for (;;) ::pause();
  });
  ASSERT_TRUE(await(report->ready, 1));
  auto mine = e.holders_pin(kWait);  // slot 1
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->first, 1u);
  EXPECT_TRUE(e.holders_dead_tickets().empty());
  EXPECT_FALSE(e.free_dead_ticket(1));  // alive
  kill_and_reap(holder);

  EXPECT_EQ(e.now(kWait).value(), 0u);  // the dead ticket of epoch 1 still holds it
  EXPECT_EQ(e.holders_dead_tickets(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(e.free_dead_ticket(7));  // no ticket of that epoch
  EXPECT_TRUE(e.free_dead_ticket(1));
  EXPECT_FALSE(e.free_dead_ticket(1));
  EXPECT_EQ(ticket_slot(e, 0).pid(), holder);  // a freed slot keeps the dead pid
  EXPECT_EQ(e.now(kWait).value(), 1u);
  EXPECT_EQ(e.open_tickets(), 0u);

  // Every pin slot held, one by the dead: the claim sweeps and takes that one.
  auto swept = e.holders_pin(kWait);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->first, 0u);
  EXPECT_EQ(pin_slot(e, 0).pid(), ::getpid());
  EXPECT_TRUE(e.holders_unpin(0));
  EXPECT_TRUE(e.holders_unpin(1));
}

// kill() answers EPERM for a live process of another user: its pin and ticket stay.
TEST(Epochs, AnotherUsersHolderCountsAsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ScratchDir dir;
  auto e = make(dir.file("e"), 1);
  auto pin = e.holders_pin(kWait);
  ASSERT_TRUE(pin);
  auto ticket = e.claim_ticket();
  ASSERT_TRUE(ticket);
  pid_t child = fork_child([&] {
    if (!quenlor::testing::drop_to_nobody()) return 2;
    if (!e.holders_dead_tickets().empty()) return 3;
    if (e.free_dead_ticket(ticket->second)) return 4;
    if (e.holders_pin(kWait).error() != EpochsError::pins_exhausted()) return 5;
    return 0;
  });
  EXPECT_EQ(wait_child(child, 20s), 0);
  EXPECT_EQ(e.open_tickets(), 1u);
  EXPECT_TRUE(e.publish_ticket(ticket->first));
  EXPECT_TRUE(e.holders_unpin(pin->first));
}

// A claimer stopped right after winning its slot: walks wait for it while it lives
// (and no sweep takes its slot, although the slot held a dead holder's pid before),
// and go on once it is killed there, its slot swept.
TEST(Epochs, AClaimerKilledMidClaimHoldsNobodyUp) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 1);
  SharedWithChildren<Report> report;
  g_report = &*report;
  // Leave a dead holder's pid in both slots first.
  pid_t first = fork_child([&] {
    auto mine = SharedEpochs::attach(dir.file("e"), 1);
    return mine && mine->holders_pin(kWait) && mine->claim_ticket() ? 0 : 1;
  });
  ASSERT_EQ(wait_child(first), 0);
  ASSERT_TRUE(e.free_dead_ticket(1));
  ASSERT_EQ(e.holders_pin(kWait)->first, 0u);  // swept the dead pin
  ASSERT_TRUE(e.holders_unpin(0));

  auto stopped_claimer = [&](bool ticket) {
    return fork_child([&, ticket] {
      holders_taken_pause_for_tests = &stop_here;
      auto mine = SharedEpochs::attach(dir.file("e"), 1);
      if (!mine) return 1;
      if (ticket) (void)mine->claim_ticket();
      else (void)mine->holders_pin(kWait);
      return 1;  // never reached
    });
  };
  pid_t ticket_claimer = stopped_claimer(true);
  pid_t pin_claimer = stopped_claimer(false);
  ASSERT_TRUE(await(report->ready, 2));
  EXPECT_EQ(ticket_slot(e, 0).value.load(), kHolderTaking);
  EXPECT_EQ(ticket_slot(e, 0).pid(), ticket_claimer);

  // Walks in another process: they wait (sweeping now and then) while the claimers live.
  pid_t walker = fork_child([&] {
    report->epoch.store(e.holders_reclaim_horizon(kWait).value() + 1);
    return 0;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(report->epoch.load(), 0u);
  EXPECT_EQ(ticket_slot(e, 0).value.load(), kHolderTaking);
  EXPECT_EQ(pin_slot(e, 0).value.load(), kHolderTaking);

  kill_and_reap(ticket_claimer);
  kill_and_reap(pin_claimer);
  EXPECT_EQ(wait_child(walker, 20s), 0);
  EXPECT_EQ(report->epoch.load(), e.now(kWait).value() + 1);
  EXPECT_EQ(ticket_slot(e, 0).value.load(), 0u);
  EXPECT_EQ(pin_slot(e, 0).value.load(), 0u);
  auto ticket = e.claim_ticket();
  ASSERT_TRUE(ticket);
  auto pin = e.holders_pin(kWait);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(e.publish_ticket(ticket->first));
  EXPECT_TRUE(e.holders_unpin(pin->first));
}

namespace {

// One participant of the churn: pins (checking the horizon against its own pin),
// tickets and advances until `stop`.
void churn(SharedEpochs& e, Report& report, const std::atomic<int>& stop, unsigned seed) {
  for (unsigned i = seed; stop.load(std::memory_order_relaxed) == 0; ++i) {
    switch (i % 3) {
      case 0: {
        auto pin = e.holders_pin(kWait);
        if (!pin) break;
        for (int k = 0; k < 4; ++k) {
          if (e.holders_reclaim_horizon(kWait).value() > pin->second) report.failures.fetch_add(1);
        }
        (void)e.holders_unpin(pin->first);
        break;
      }
      case 1: {
        auto ticket = e.claim_ticket();
        if (!ticket) break;
        if (e.now(kWait).value() >= ticket->second) report.failures.fetch_add(1);
        (void)e.publish_ticket(ticket->first);
        break;
      }
      default: e.advance();
    }
  }
}

}  // namespace

// 4 processes pin, claim tickets and advance while a checker holds pins and asserts
// that the horizon never passes them.
TEST(Epochs, HorizonNeverPassesALivePinAcrossProcesses) {
  ScratchDir dir;
  const std::string path = dir.file("e");
  (void)make(path, 4);
  SharedWithChildren<Report> report;
  SharedWithChildren<std::atomic<int>> stop;
  std::vector<pid_t> children;
  for (unsigned p = 0; p < 4; ++p) {
    children.push_back(fork_child([&, p] {
      auto e = SharedEpochs::attach(path, 4);
      if (!e) return 1;
      churn(*e, *report, *stop, p);
      return 0;
    }));
  }
  pid_t checker = fork_child([&] {
    auto e = SharedEpochs::attach(path, 4);
    if (!e) return 1;
    std::uint64_t pins = 0;
    while (stop->load() == 0) {
      auto pin = e->holders_pin(kWait);
      if (!pin) continue;
      ++pins;
      for (int k = 0; k < 16; ++k) {
        if (e->holders_reclaim_horizon(kWait).value() > pin->second) report->failures.fetch_add(1);
      }
      (void)e->holders_unpin(pin->first);
    }
    return pins > 0 ? 0 : 2;
  });
  std::this_thread::sleep_for(quenlor::testing::kSanitized ? 2s : 10s);
  stop->store(1);
  for (pid_t c : children) EXPECT_EQ(wait_child(c, 30s), 0);
  EXPECT_EQ(wait_child(checker, 30s), 0);
  EXPECT_EQ(report->failures.load(), 0);
  auto e = make(path, 4);
  EXPECT_EQ(e.open_tickets(), 0u);
  EXPECT_EQ(e.now(kWait).value(), e.holders_reclaim_horizon(kWait).value());
}

// The same churn on threads of one process, for the race checker.
TEST(Epochs, ThreadsShareOneTable) {
  ScratchDir dir;
  auto e = make(dir.file("e"), 3);
  Report report;
  std::atomic<int> stop{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back([&, t] { churn(e, report, stop, t); });
  std::this_thread::sleep_for(500ms);
  stop.store(1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(report.failures.load(), 0);
  EXPECT_EQ(e.open_tickets(), 0u);
}
