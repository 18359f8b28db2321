// Processes killed in the middle of a channel operation: the positions they left
// claimed are settled by the survivors, and what a stopped process claimed waits
// for it.
#include "vrel/channels/channel_claims.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "channels/claims_table.hpp"
#include "channels/numbered_records.hpp"
#include "channels/scratch_channel.hpp"
#include "test_support.hpp"
#include "vrel/channels/channel_end.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

using qt::number_of;
using qt::record_of;

using Channel = qt::ScratchChannel;

// The kind of claim a child stops in (set in the child before it works).
ClaimKind g_stop_in = ClaimKind::Sending;
std::optional<SettleStep> g_settle_stop;

void stop_for_good_in_claim(ClaimKind kind, std::uint64_t) {
  if (kind == g_stop_in) qt::stop_inside_write();
}
void stop_alive_in_claim(ClaimKind kind, std::uint64_t) {
  if (kind == g_stop_in) qt::pause_inside_write();
}
void stop_for_good_in_settle(SettleStep step) {
  if (step == g_settle_stop) qt::stop_inside_write();
}

// Waits (bounded) until `count` children have reported themselves stopped inside.
bool reached(const std::atomic<int>& inside, int count) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (inside.load() >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void kill_child(pid_t child) {
  ::kill(child, SIGKILL);
  EXPECT_EQ(qt::wait_child(child), -1);
}

// Forks a child that runs `work`, in which a test hook it sets stops it for good
// (qt::stop_inside_write), and kills it there.
void kill_where_it_stops(const std::function<void()>& work) {
  qt::SharedWithChildren<std::atomic<int>> inside;
  qt::stopped_inside = &*inside;
  pid_t child = qt::fork_child([&] {
    work();
    return 0;
  });
  ASSERT_TRUE(reached(*inside, 1));
  kill_child(child);
}

// A child opens the channel and runs `work`, stopping for good right after it claims
// a position of kind `in`; the test kills it there.
void die_inside_claim(Channel& c, ClaimKind in, const std::function<void(ChannelEnd&)>& work) {
  kill_where_it_stops([&] {
    g_stop_in = in;
    channel_claimed_pause_for_tests = &stop_for_good_in_claim;
    work(*c.open());
  });
}

// Receives the `expected` number of items, waiting as long as a loaded machine may
// need for each, then whatever else comes within `extra` (an item delivered twice).
std::vector<std::uint32_t> drain(ChannelEnd& end, std::size_t expected, std::chrono::milliseconds extra = 300ms) {
  std::vector<std::uint32_t> got;
  while (got.size() < expected) {
    auto r = end.recv_for(10s).value();
    if (!r) break;
    got.push_back(number_of(*r));
  }
  while (auto r = end.recv_for(extra).value()) got.push_back(number_of(*r));
  return got;
}

}  // namespace

TEST(ChannelClaims, ADeadSendersPositionIsPassedOver) {
  Channel c;
  auto end = c.make();
  ASSERT_TRUE(end->try_send(record_of(0)).value());
  die_inside_claim(c, ClaimKind::Sending, [](ChannelEnd& e) { (void)e.try_send(record_of(100)); });
  ASSERT_TRUE(end->try_send(record_of(2)).value());
  ASSERT_TRUE(end->try_send(record_of(3)).value());
  EXPECT_EQ(number_of(**end->try_recv()), 0u);
  EXPECT_FALSE(end->try_recv().value().has_value());  // position 1 is still claimed
  // What was acknowledged arrives; the item whose send never answered does not.
  EXPECT_EQ(drain(*end, 2), (std::vector<std::uint32_t>{2, 3}));
  // The dead one's slot is free again.
  EXPECT_EQ(qt::claim_owners(*end), (std::multiset<std::int32_t>{std::int32_t(::getpid())}));
}

// A claimer killed inside its claim whose slot bears this process's very name (a dead
// predecessor that bore our pid and started in our clock tick leaves just that): no
// claim of ours holds the slot, so what it left is settled as a dead one's, and this
// process's own slot stays its own.
TEST(ChannelClaims, AClaimLeftUnderOurOwnNameIsSettledAsADeadOnes) {
  for (ClaimKind kind : {ClaimKind::Sending, ClaimKind::Receiving}) {
    SCOPED_TRACE(kind == ClaimKind::Sending ? "sending" : "receiving");
    Channel c(8);
    auto end = c.make();
    ASSERT_TRUE(end->try_send(record_of(0)).value());
    pid_t dead = 0;
    kill_where_it_stops([&] {
      g_stop_in = kind;
      channel_claimed_pause_for_tests = &stop_for_good_in_claim;
      auto e = c.open();
      if (kind == ClaimKind::Sending) (void)e->try_send(record_of(100));
      else (void)e->try_recv();
    });
    int renamed = 0;
    ClaimSlot* slots = qt::claim_slots(*end);
    for (std::uint32_t i = 0; i < kChannelClaimSlots; ++i) {
      const std::int32_t pid = slots[i].pid();
      if (slots[i].value.load() == kHolderFree || pid == std::int32_t(::getpid())) continue;
      dead = pid;
      slot_start(slots[i]).store(this_process_start());
      slots[i].owner.store(this_process_name());
      ++renamed;
    }
    ASSERT_EQ(renamed, 1) << dead;
    ASSERT_TRUE(end->try_send(record_of(2)).value());
    const std::vector<std::uint32_t> want =
        kind == ClaimKind::Sending ? std::vector<std::uint32_t>{0, 2} : std::vector<std::uint32_t>{2, 0};
    EXPECT_EQ(drain(*end, 2), want);
    EXPECT_EQ(qt::claim_owners(*end), (std::multiset<std::int32_t>{std::int32_t(::getpid())}));
  }
}

// A receiver killed while taking an item out: the item goes to another receiver, once.
TEST(ChannelClaims, ADeadReceiversItemIsSentAgain) {
  {  // copied to the end of the ring once the ring runs empty
    Channel c(8);
    auto end = c.make();
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(end->try_send(record_of(i)).value());
    die_inside_claim(c, ClaimKind::Receiving, [](ChannelEnd& e) { (void)e.try_recv(); });
    EXPECT_EQ(drain(*end, 3), (std::vector<std::uint32_t>{1, 2, 0}));
  }
  {  // sent again where it lies once senders come round to its slot
    Channel c(2);
    auto end = c.make();
    ASSERT_TRUE(end->try_send(record_of(0)).value());
    ASSERT_TRUE(end->try_send(record_of(1)).value());
    die_inside_claim(c, ClaimKind::Receiving, [](ChannelEnd& e) { (void)e.try_recv(); });
    EXPECT_EQ(number_of(**end->try_recv()), 1u);
    EXPECT_FALSE(end->try_send(record_of(2)).value());  // its slot is still taken
    ASSERT_TRUE(end->send_for(record_of(2), 5s).value());
    EXPECT_EQ(drain(*end, 2), (std::vector<std::uint32_t>{0, 2}));
  }
}

// A receiver that only polls, and slowly, still settles what a dead claimer left, in
// a few of its polls: a dead sender's position after the poller had long polled
// there, a dead receiver's item when the poller starts slow.
TEST(ChannelClaims, ASlowPollerSettlesWhatTheDeadLeft) {
  for (ClaimKind kind : {ClaimKind::Sending, ClaimKind::Receiving}) {
    SCOPED_TRACE(kind == ClaimKind::Sending ? "sending" : "receiving");
    Channel c(8);
    auto end = c.make();
    std::uint32_t expected = 0;
    if (kind == ClaimKind::Sending) {
      for (int i = 0; i < 10000; ++i) ASSERT_FALSE(end->try_recv().value().has_value());
      die_inside_claim(c, ClaimKind::Sending, [](ChannelEnd& e) { (void)e.try_send(record_of(100)); });
      ASSERT_TRUE(end->try_send(record_of(1)).value());
      expected = 1;
    } else {
      ASSERT_TRUE(end->try_send(record_of(0)).value());
      die_inside_claim(c, ClaimKind::Receiving, [](ChannelEnd& e) { (void)e.try_recv(); });
    }
    // Each poll comes twice the check interval after the one before.
    int polls = 0;
    std::optional<ItemRecord> got;
    while (!got && polls < 10) {
      std::this_thread::sleep_for(2 * kChannelStallCheck);
      got = end->try_recv().value();
      ++polls;
    }
    ASSERT_TRUE(got.has_value()) << "nothing after " << polls << " polls";
    EXPECT_EQ(number_of(*got), expected);
    EXPECT_LE(polls, 3);
  }
}

// A stopped process is alive: what it claimed is never settled under it, and once
// it goes on, its operation completes as if nothing happened. A timed call meanwhile
// waits a moment for the claim within each attempt, yielding, but never past its
// deadline: on a busy processor, where each yield lasts another thread's slice, a
// timeout of 10 ms still ends near its time (sixteen yields an attempt made it 200 ms
// and more).
TEST(ChannelClaims, AStoppedClaimerIsWaitedFor) {
  for (ClaimKind kind : {ClaimKind::Sending, ClaimKind::Receiving}) {
    SCOPED_TRACE(kind == ClaimKind::Sending ? "sending" : "receiving");
    Channel c(2);
    auto end = c.make();
    if (kind == ClaimKind::Receiving) {
      ASSERT_TRUE(end->try_send(record_of(0)).value());
    }
    qt::SharedWithChildren<std::atomic<int>> inside;
    qt::stopped_inside = &*inside;
    pid_t child = qt::fork_child([&] {
      g_stop_in = kind;
      channel_claimed_pause_for_tests = &stop_alive_in_claim;
      auto mine = c.open();
      if (kind == ClaimKind::Sending) return mine->try_send(record_of(0)).value() ? 0 : 1;
      auto taken = mine->try_recv();
      return taken && *taken && number_of(**taken) == 0 ? 0 : 1;
    });
    ASSERT_TRUE(qt::wait_stopped(child));
    ASSERT_TRUE(end->try_send(record_of(1)).value());
    {  // the shortest of three, so that a stall of the machine's own does not count
      qt::OnOneCpu one_cpu;
      qt::BusyThreads busy(4);
      auto shortest = std::chrono::steady_clock::duration::max();
      for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (kind == ClaimKind::Sending) {
          EXPECT_FALSE(end->recv_for(10ms).value().has_value());
        } else {
          EXPECT_FALSE(end->send_for(record_of(2), 10ms).value());
        }
        shortest = std::min(shortest, std::chrono::steady_clock::now() - start);
      }
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count(), 100) << "milliseconds";
    }
    // Ten times the check interval, the claimer looked at again and again, by a wait
    // and by polls.
    if (kind == ClaimKind::Sending) {
      EXPECT_FALSE(end->recv_for(10 * kChannelStallCheck).value().has_value());
      for (auto until = std::chrono::steady_clock::now() + 10 * kChannelStallCheck;
           std::chrono::steady_clock::now() < until;) {
        ASSERT_FALSE(end->try_recv().value().has_value());
      }
    } else {
      EXPECT_FALSE(end->send_for(record_of(2), 10 * kChannelStallCheck).value());
    }
    ::kill(child, SIGCONT);
    EXPECT_EQ(qt::wait_child(child), 0);
    const std::vector<std::uint32_t> left =
        kind == ClaimKind::Sending ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{1};
    EXPECT_EQ(drain(*end, left.size()), left);
  }
}

// A settler killed at any step of its work: the next one finishes it, and the item
// it was moving arrives exactly once.
TEST(ChannelClaims, ASettlerKilledAtItsWorkIsTakenOver) {
  for (SettleStep step : {SettleStep::Skipping, SettleStep::MovingCopied, SettleStep::MovingInPlace}) {
    SCOPED_TRACE(static_cast<int>(step));
    Channel c(step == SettleStep::MovingInPlace ? 2 : 8);
    auto end = c.make();
    std::vector<std::uint32_t> expected;
    if (step == SettleStep::Skipping) {
      die_inside_claim(c, ClaimKind::Sending, [](ChannelEnd& e) { (void)e.try_send(record_of(100)); });
      ASSERT_TRUE(end->try_send(record_of(1)).value());
      expected = {1};
    } else {
      ASSERT_TRUE(end->try_send(record_of(0)).value());
      if (step == SettleStep::MovingInPlace) {
        ASSERT_TRUE(end->try_send(record_of(1)).value());
      }
      die_inside_claim(c, ClaimKind::Receiving, [](ChannelEnd& e) { (void)e.try_recv(); });
      if (step == SettleStep::MovingInPlace) {
        EXPECT_EQ(number_of(**end->try_recv()), 1u);
      }
      expected = {0};
    }
    // The settler: a sender stalled by the dead receiver's slot (in place), else a receiver.
    kill_where_it_stops([&] {
      g_settle_stop = step;
      channel_settle_pause_for_tests = &stop_for_good_in_settle;
      auto mine = c.open();
      if (step == SettleStep::MovingInPlace) (void)mine->send_for(record_of(200), 10s);
      else (void)mine->recv_for(10s);
    });
    EXPECT_EQ(drain(*end, expected.size()), expected);
    ASSERT_TRUE(end->try_send(record_of(3)).value());  // and the channel goes on
    EXPECT_EQ(drain(*end, 1, 50ms), (std::vector<std::uint32_t>{3}));
  }
}

TEST(ChannelClaims, EachProcessAndBusyThreadHoldsSlotsOfItsOwn) {
  Channel c(1024);
  auto end = c.make();
  const auto me = std::int32_t(::getpid());
  EXPECT_TRUE(qt::claim_owners(*end).empty());  // nothing taken before the first operation
  ASSERT_TRUE(end->try_send(record_of(0)).value());
  EXPECT_EQ(qt::claim_owners(*end), (std::multiset<std::int32_t>{me}));
  // A child forked from this process takes its own slot through the same object.
  qt::SharedWithChildren<std::atomic<std::int32_t>> child_pid;
  pid_t child = qt::fork_child([&] {
    *child_pid = std::int32_t(::getpid());
    return end->try_send(record_of(1)).value() ? 0 : 1;
  });
  ASSERT_EQ(qt::wait_child(child), 0);
  EXPECT_EQ(qt::claim_owners(*end), (std::multiset<std::int32_t>{me, child_pid->load()}));
  // Threads at once borrow further slots of the end, never more than there are threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        (void)end->try_send(record_of(i));
        (void)end->try_recv();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto held = qt::claim_owners(*end);
  EXPECT_GE(held.count(me), 1u);
  EXPECT_LE(held.count(me), 5u);
  for (std::uint32_t i = 0; i < kChannelClaimSlots; ++i) EXPECT_FALSE(qt::names_an_open_claim(*end, i)) << i;
  auto other = c.open();
  ASSERT_TRUE(other->try_send(record_of(5)).value());
  const std::size_t before = qt::claim_owners(*end).count(me);
  other.reset();  // an end gives its slots back when dropped
  EXPECT_EQ(qt::claim_owners(*end).count(me), before - 1);
}

TEST(ChannelClaims, AFullTableRefusesAndAnEndedOwnersSlotIsTakenOver) {
  Channel c;
  auto maker = c.make();
  auto end = c.open();
  ClaimSlot* slots = qt::claim_slots(*end);
  for (std::uint32_t i = 0; i < kChannelClaimSlots; ++i) qt::hold_claim_slot(slots[i], ::getppid());  // alive
  auto refused = end->try_send(record_of(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "transport: Other");
  EXPECT_FALSE(end->try_recv().has_value());
  pid_t gone = qt::fork_child([] { return 0; });
  ASSERT_EQ(qt::wait_child(gone), 0);
  qt::hold_claim_slot(slots[17], gone, 0, 7 << 2 | 1);  // it named position 7, never taken: nothing to settle
  ASSERT_TRUE(end->try_send(record_of(0)).value());
  EXPECT_EQ(slots[17].pid(), ::getpid());
  EXPECT_EQ(number_of(**end->try_recv()), 0u);
  // A process id named with another start time than its process's is an id handed on:
  // the process named has ended.
  pid_t live = qt::fork_child([] {
    ::pause();
    return 0;
  });
  qt::hold_claim_slot(slots[18], live, this_process_start() + 12345);
  auto other = c.open();
  ASSERT_TRUE(other->try_send(record_of(1)).value());
  EXPECT_EQ(slots[18].pid(), ::getpid());
  ::kill(live, SIGKILL);
  EXPECT_EQ(qt::wait_child(live), -1);
}

// A ring file with no claims table (as written before it was kept) attaches and
// works; one whose annex is no claims table is refused.
TEST(ChannelClaims, FilesWithoutAClaimsTable) {
  Channel c;
  ASSERT_TRUE(SharedRing::create_file(c.path, 8).has_value());
  ASSERT_TRUE(create_or_attach_waker(c.path + ".cw").has_value());
  ASSERT_TRUE(create_or_attach_waker(c.path + ".pw").has_value());
  auto end = c.open();
  EXPECT_EQ(end->claims(), nullptr);
  ASSERT_TRUE(end->try_send(record_of(4)).value());
  EXPECT_EQ(number_of(**end->try_recv()), 4u);

  c.make();
  std::uint64_t not_a_table = 100;
  FILE* f = std::fopen(c.path.c_str(), "r+b");
  std::fseek(f, 24, SEEK_SET);
  std::fwrite(&not_a_table, 8, 1, f);
  std::fclose(f);
  auto refused = ChannelEnd::open(c.path, 8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "transport: Other");
}
