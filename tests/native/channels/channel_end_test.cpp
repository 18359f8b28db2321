#include "vrel/channels/channel_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "channels/numbered_records.hpp"
#include "test_support.hpp"

using namespace quenlor;
namespace qt = quenlor::testing;
using namespace std::chrono_literals;

namespace {

using qt::number_of;
using qt::record_of;

struct Channel {
  qt::ScratchDir dir;
  std::string path = dir.file("chan");
  std::unique_ptr<ChannelEnd> make(std::uint64_t capacity = 8) { return std::move(*ChannelEnd::create(path, capacity)); }
  std::unique_ptr<ChannelEnd> open(std::uint64_t capacity = 8) { return std::move(*ChannelEnd::open(path, capacity)); }
  WakerTable table(const char* suffix) { return std::move(*open_waker(path + suffix)); }
};

}  // namespace

TEST(ChannelEnd, WakerNames) {
  auto [receivers, senders] = channel_waker_names("/tmp/a.bin");
  EXPECT_EQ(receivers, "/tmp/a.bin.cw");
  EXPECT_EQ(senders, "/tmp/a.bin.pw");
}

// Only an end on which a timed receive has run wakes parked receivers; one
// that never waited leaves them to notice at the end of their park.
TEST(ChannelEnd, SendsWakeReceiversOnlyFromAnEndThatWaited) {
  Channel c;
  auto never_waited = c.make();
  auto waited = c.open();
  ASSERT_FALSE(*waited->recv_for(0ns));  // sets its flag, answers nothing
  EXPECT_TRUE(waited->receiver_has_waited());
  EXPECT_FALSE(never_waited->receiver_has_waited());

  WakerTable receivers = c.table(".cw");
  auto slot = waker_claim(receivers, 1);  // a receiver parked for position 1
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(never_waited->try_send(record_of(1)));
  EXPECT_EQ(std::atomic_ref(receivers.slot(*slot).state).load(), kSlotParked);
  ASSERT_TRUE(waited->try_send(record_of(2)));
  EXPECT_EQ(std::atomic_ref(receivers.slot(*slot).state).load(), kSlotWoken);
  waker_free_slot(receivers, *slot);
}

TEST(ChannelEnd, ReceivesWakeSendersOnlyFromAnEndThatWaited) {
  Channel c;
  auto never_waited = c.make(2);
  auto waited = c.open(2);
  ASSERT_TRUE(*waited->send_for(record_of(0), 0ns));  // sets its flag
  ASSERT_TRUE(never_waited->try_send(record_of(1)));
  ASSERT_FALSE(*waited->send_for(record_of(2), 0ns));  // full

  WakerTable senders = c.table(".pw");
  auto slot = waker_claim(senders, 1);  // a sender parked until position 0 is taken
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(never_waited->try_recv().value().has_value());
  EXPECT_EQ(std::atomic_ref(senders.slot(*slot).state).load(), kSlotParked);
  ASSERT_TRUE(waited->try_recv().value().has_value());
  EXPECT_EQ(std::atomic_ref(senders.slot(*slot).state).load(), kSlotWoken);
  waker_free_slot(senders, *slot);
}

TEST(ChannelEnd, TimedCallsRunOut) {
  Channel c;
  auto end = c.make(2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(end->recv_for(20ms).value().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(end->try_send(record_of(0)));
  ASSERT_TRUE(end->try_send(record_of(1)));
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
  Channel c;
  auto end = c.make(4);
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(end->try_send(record_of(i)));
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

// A waiter parked without a deadline in one thread is woken by a send from
// another thread through the same end (which carries the waiter's flag), and
// threads on both sides pass every item exactly once.
TEST(ChannelEnd, ThreadsWaitingOnBothSides) {
  Channel c;
  auto end = c.make(4);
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
