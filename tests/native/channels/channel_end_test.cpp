#include "vrel/channels/channel_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "channels/numbered_records.hpp"
#include "channels/ping_pong.hpp"
#include "channels/scratch_channel.hpp"
#include "test_support.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

using qt::number_of;
using qt::record_of;

using Channel = qt::ScratchChannel;

}  // namespace

TEST(ChannelEnd, WakerNames) {
  auto [receivers, senders] = channel_waker_names("/tmp/a.bin");
  EXPECT_EQ(receivers, "/tmp/a.bin.cw");
  EXPECT_EQ(senders, "/tmp/a.bin.pw");
}

std::uint32_t state_of(const WakerTable& t, std::uint32_t slot) { return std::atomic_ref(t.slot(slot).state).load(); }

// Waits (bounded) until a slot of the table is parked; answers it.
std::optional<std::uint32_t> parked_slot(const WakerTable& t) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    for (std::uint32_t i = 0; i < t.capacity(); ++i)
      if (state_of(t, i) == kSlotParked) return i;
    std::this_thread::yield();
  }
  return std::nullopt;
}

// Every completed send wakes the receivers parked on the channel, and every
// completed receive the parked senders, through whichever end, one call or a
// run, whatever that end did before.
TEST(ChannelEnd, EveryEndWakesTheOtherSidesParkedWaiters) {
  Channel c(2);
  auto made = c.make();
  auto opened = c.open();
  WakerTable receivers = c.table(".cw"), senders = c.table(".pw");
  auto one = [](ChannelEnd& e, std::uint32_t n) { return e.try_send(record_of(n)).value(); };
  auto run = [](ChannelEnd& e, std::uint32_t n) {
    return e.try_send_many(1, [&](std::uint64_t) { return record_of(n); }).value() == 1;
  };
  auto take_one = [](ChannelEnd& e) { return e.try_recv().value().has_value(); };
  auto take_run = [](ChannelEnd& e) {
    std::vector<ItemRecord> out;
    return e.try_recv_many(1, out).has_value() && out.size() == 1;
  };
  std::uint32_t n = 0;
  for (ChannelEnd* end : {made.get(), opened.get()}) {
    for (bool batched : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (end == made.get() ? "made" : "opened") << (batched ? ", runs" : ""));
      // A receiver waits for the item of the dequeue position.
      auto receiver = waker_claim(receivers, end->ring().dequeue_position() + 1);
      ASSERT_TRUE(receiver.has_value());
      ASSERT_TRUE(batched ? run(*end, n) : one(*end, n));
      ++n;
      EXPECT_EQ(state_of(receivers, *receiver), kSlotWoken);
      waker_free_slot(receivers, *receiver);
      ASSERT_TRUE(end->try_send(record_of(n++)).value());  // full now
      // A sender waits for the receive that frees the slot of the enqueue position.
      auto sender = waker_claim(senders, end->ring().enqueue_position() - 2 + 1);
      ASSERT_TRUE(sender.has_value());
      ASSERT_TRUE(batched ? take_run(*end) : take_one(*end));
      EXPECT_EQ(state_of(senders, *sender), kSlotWoken);
      waker_free_slot(senders, *sender);
      ASSERT_TRUE(take_one(*end));
    }
  }
}

// A position claimed before a waiter reads its key and completed after: when
// its sender (or receiver) sees the waiter parked, the wake that follows the
// completion must reach the waiter's key, or the waiter sleeps out its park.
// The waiter here parks behind a position held half-done.
TEST(ChannelEnd, AWaiterBehindAHalfDoneSendOrReceiveParksWithAKeyItsCompletionReaches) {
  Channel c(2);
  auto end = c.make();
  const SharedRingView& ring = end->ring();
  WakerTable receivers = c.table(".cw"), senders = c.table(".pw");

  auto sending = ring.claim_send();  // position 0, not yet published
  ASSERT_TRUE(sending.has_value());
  std::thread receiver([&] { EXPECT_EQ(number_of(end->recv_for(30s).value().value()), 7u); });
  auto slot = parked_slot(receivers);
  ASSERT_TRUE(slot.has_value());
  const std::uint64_t bound_after_publication = sending->position + 1;  // the enqueue position then
  EXPECT_LE(receivers.slot(*slot).key, bound_after_publication);
  const ItemRecord seven = record_of(7);
  ring.publish(*sending, &seven);
  receiver.join();

  ASSERT_TRUE(end->try_send(record_of(1)).value());
  ASSERT_TRUE(end->try_send(record_of(2)).value());  // full
  auto receiving = ring.claim_recv();        // position 1, not yet given back
  ASSERT_TRUE(receiving.has_value());
  std::thread sender([&] { EXPECT_TRUE(end->send_for(record_of(3), 30s).value()); });
  slot = parked_slot(senders);
  ASSERT_TRUE(slot.has_value());
  const std::uint64_t bound_after_release = receiving->position + 1;  // the dequeue position then
  EXPECT_LE(senders.slot(*slot).key, bound_after_release);
  ItemRecord out;
  ring.release(*receiving, &out);
  EXPECT_EQ(number_of(out), 1u);
  sender.join();
}

TEST(ChannelEnd, TimedCallsRunOut) {
  Channel c(2);
  auto end = c.make();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(end->recv_for(20ms).value().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(end->try_send(record_of(0)).value());
  ASSERT_TRUE(end->try_send(record_of(1)).value());
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(end->send_for(record_of(2), 20ms).value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // A deadline beyond the clock's range is no deadline, and no overflow.
  EXPECT_EQ(number_of(**end->recv_for(std::chrono::nanoseconds::max())), 0u);
}

TEST(ChannelEnd, FullWakerTableIsTransportOther) {
  Channel c;
  auto end = c.make();
  WakerTable receivers = c.table(".cw");
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 32; ++i) slots.push_back(*waker_claim(receivers, ~0ull));
  auto taken = end->recv_for(10ms);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(), "transport: Other");
  for (auto s : slots) waker_free_slot(receivers, s);
  EXPECT_FALSE(end->recv_for(0ns).value().has_value());
}

TEST(ChannelEnd, OverlongRecordIsReportedByEveryReceive) {
  Channel c(4);
  auto end = c.make();
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(end->try_send(record_of(i)).value());
  std::uint32_t forged = 53;
  std::memcpy(end->ring().base() + 192 + 8, &forged, 4);
  std::memcpy(end->ring().base() + 192 + 64 + 8, &forged, 4);
  auto first = end->try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "marshal: InvalidEncoding");
  auto second = end->recv_for(std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().debug(), "Marshal(InvalidEncoding)");
  EXPECT_EQ(number_of(**end->try_recv()), 2u);
}

// Waiters parked without a deadline in some threads are woken by the sends and
// receives of others through the same end, and threads on both sides pass every
// item exactly once.
TEST(ChannelEnd, ThreadsWaitingOnBothSides) {
  Channel c(4);
  auto end = c.make();
  constexpr std::uint32_t kPerSender = 20000, kSenders = 2, kReceivers = 2;
  std::vector<std::atomic<std::uint8_t>> seen(kSenders * kPerSender);
  std::atomic<std::uint32_t> left{kSenders * kPerSender};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (std::uint32_t s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (std::uint32_t i = 0; i < kPerSender; ++i)
        if (!end->send_for(record_of(s * kPerSender + i), std::nullopt).value_or(false)) failed = true;
    });
  }
  for (std::uint32_t r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      for (;;) {
        auto taken = end->recv_for(200ms);
        if (!taken) {
          failed = true;
          return;
        }
        if (!*taken) {
          if (left.load() == 0) return;
          continue;
        }
        seen[number_of(**taken)].fetch_add(1);
        left.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

// Blocking calls on both ends, each thread with ends of its own.
TEST(ChannelEnd, BlockingPingPongBetweenEndsOfTheirOwn) {
  qt::ScratchDir dir;
  const std::string there = dir.file("there"), back = dir.file("back");
  auto there_made = ChannelEnd::create(there, 2);
  auto back_made = ChannelEnd::create(back, 2);
  auto echo_in = ChannelEnd::open(there, 2);
  auto echo_out = ChannelEnd::open(back, 2);
  ASSERT_TRUE(there_made && back_made && echo_in && echo_out);
  EXPECT_TRUE(qt::blocking_ping_pong(200'000, **there_made, **back_made, **echo_in, **echo_out));
}

// A new channel at the path marks the ring it replaces: every end on that ring
// answers its sends and receives with channel_replaced(). A mark is the first
// marker's to take back (as a constructor whose new ring fails to go in does),
// and a ring marked already is not marked again.
TEST(ChannelEnd, AReplacedRingIsMarkedAndItsEndsToldSo) {
  Channel c(8);
  auto first = c.make();
  auto other = c.open();
  ASSERT_TRUE(other->try_send(record_of(1)).value());
  auto second = c.make();
  EXPECT_TRUE(first->replaced() && other->replaced() && !second->replaced());
  for (ChannelEnd* end : {first.get(), other.get()}) {
    auto sent = end->try_send(record_of(2));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), channel_replaced().text());
    auto taken = end->try_recv();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), channel_replaced().text());
    std::vector<ItemRecord> out;
    EXPECT_FALSE(end->try_recv_many(4, out));
    EXPECT_FALSE(end->recv_for(0ns));
    EXPECT_FALSE(end->send_for(record_of(3), 0ns));
  }
  EXPECT_EQ(channel_replaced().text(),
            "io: a new Channel at this path has replaced the ring this one was using; open the channel again");

  auto marked = SharedRing::mark_file_replaced(c.path);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(second->replaced());
  EXPECT_FALSE(SharedRing::mark_file_replaced(c.path).has_value());  // marked already
  SharedRing::unmark_replaced(*marked);
  EXPECT_FALSE(second->replaced());
  ASSERT_TRUE(second->try_send(record_of(4)).value());
  EXPECT_EQ(number_of(c.open()->try_recv().value().value()), 4u);
  // Nothing that is not a ring file is marked.
  EXPECT_FALSE(SharedRing::mark_file_replaced(c.path + ".cw").has_value());
  EXPECT_FALSE(SharedRing::mark_file_replaced(c.dir.file("missing")).has_value());
}
