#include "vrel/rings/protocol_pubsub.hpp"
#include "vrel/files/seqlock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
namespace qt = quenlor::testing;

namespace {

using Item = std::array<std::byte, 56>;
using Read = PubSubRing::Read;

// A self-checking item: publisher and number, then the same 12 bytes again
// and again: a mix of two items does not decode.
Item tagged(std::uint32_t publisher, std::uint64_t number) {
  Item it{};
  for (std::size_t at = 0; at + 12 <= 56; at += 12) {
    std::memcpy(it.data() + at, &publisher, 4);
    std::memcpy(it.data() + at + 4, &number, 8);
  }
  return it;
}
bool intact(const Item& it) {
  std::uint32_t p;
  std::uint64_t n;
  std::memcpy(&p, it.data(), 4);
  std::memcpy(&n, it.data() + 4, 8);
  return it == tagged(p, n);
}
std::uint64_t number_of(const Item& it) {
  std::uint64_t n;
  std::memcpy(&n, it.data() + 4, 8);
  return n;
}

PubSubRing make(const qt::ScratchDir& dir, std::uint64_t capacity) {
  return std::move(*PubSubRing::create_or_attach(dir.file("ring"), capacity));
}

}  // namespace

TEST(PubSub, SizesAndAttachErrors) {
  qt::ScratchDir dir;
  EXPECT_EQ(PubSubLayout::bytes_for(4), 128u + 256);
  EXPECT_FALSE(PubSubLayout::bytes_for(std::uint64_t{1} << 58));
  EXPECT_FALSE(PubSubLayout::bytes_for(std::uint64_t{1} << 57));
  auto ring = make(dir, 4);
  EXPECT_EQ(qt::file_size(dir.file("ring")), 384u);
  auto other = PubSubRing::create_or_attach(dir.file("ring"), 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kPubSubLayoutMismatch);
  EXPECT_EQ(PubSubRing::open(dir.file("ring"), 2).error().text(), kPubSubLayoutMismatch);
  EXPECT_EQ(PubSubRing::open(dir.file("ring"), 8).error().text(), kPubSubTooSmall);
  EXPECT_EQ(PubSubRing::open(dir.file("ring"), 0).error().text(), kPubSubLayoutMismatch);
  EXPECT_EQ(PubSubRing::open(dir.file("none"), 4).error().kind(), IoErrorKind::NotFound);
  EXPECT_TRUE(PubSubRing::open(dir.file("ring"), 4));
}

TEST(PubSub, PositionsAndOverwrites) {
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  Item out;
  EXPECT_EQ(ring.read(0, out.data()), Read::NotYet);
  for (std::uint64_t n = 0; n < 10; ++n) EXPECT_EQ(ring.publish(tagged(0, n)), n);
  EXPECT_EQ(ring.head(), 10u);
  ASSERT_EQ(ring.read(9, out.data()), Read::Item);
  EXPECT_EQ(number_of(out), 9u);
  EXPECT_EQ(ring.read(5, out.data()), Read::Overwritten);
  EXPECT_EQ(ring.read(10, out.data()), Read::NotYet);
  EXPECT_EQ(ring.read(1000, out.data()), Read::NotYet);
  EXPECT_EQ(ring.read(~std::uint64_t{0}, out.data()), Read::NotYet);
}

TEST(PubSub, ReadersNeverSeeAMixOfTwoItems) {
  // Publishers lap a small ring over and over while readers copy the slots
  // being rewritten: every copy handed out is one whole item of the position
  // asked for, or the position is reported overwritten.
  qt::ScratchDir dir;
  auto ring = make(dir, 4);
  const std::uint64_t per_publisher = qt::kSanitized ? 20'000 : 300'000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> items{0}, lost{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Item out;
      while (!done.load(std::memory_order_relaxed)) {
        // The oldest position still in the ring: the next to be rewritten.
        const std::uint64_t head = ring.head();
        const std::uint64_t p = head < 4 ? 0 : head - 4;
        switch (ring.read(p, out.data())) {
          case Read::Item:
            items.fetch_add(1, std::memory_order_relaxed);
            if (!intact(out)) torn.fetch_add(1);
            break;
          case Read::Overwritten: lost.fetch_add(1, std::memory_order_relaxed); break;
          case Read::NotYet: break;
        }
        // A publisher that finds its slot still held by the previous lap's yields
        // to the holder; on two processors a reader that never yielded took the
        // holder's turn for a whole time slice, every lap (minutes, not a second).
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> publishers;
  for (std::uint32_t w = 0; w < 2; ++w) {
    publishers.emplace_back([&, w] {
      for (std::uint64_t n = 0; n < per_publisher; ++n) ring.publish(tagged(w, n));
    });
  }
  for (auto& t : publishers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(items.load(), 0u);
  EXPECT_EQ(ring.head(), 2 * per_publisher);
}

TEST(PubSub, PublisherKilledBetweenClaimAndStoreHoldsItsSlotOnlyForTheStallLimit) {
  qt::ScratchDir dir;
  const std::string path = dir.file("ring");
  auto ring = make(dir, 4);
  ASSERT_EQ(ring.publish(tagged(0, 0)), 0u);
  // Two publishers die: one after claiming position 1 and marking its slot,
  // the other after claiming position 2 without having marked anything.
  for (bool mark : {true, false}) {
    pid_t publisher = qt::fork_child([&] {
      auto mine = PubSubRing::open(path, 4);
      (void)mine->claim_for_test(mark);
      ::raise(SIGKILL);
      return 0;
    });
    EXPECT_EQ(qt::wait_child(publisher), -1);
  }
  EXPECT_EQ(ring.head(), 3u);
  Item out;
  EXPECT_EQ(ring.read(1, out.data()), Read::NotYet);  // lost until a later lap takes the slot
  // Positions 3 and 4 publish at once; 5 and 6 (the dead publishers' slots one
  // lap later) wait out the stall limit, then take them.
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t n = 3; n < 7; ++n) EXPECT_EQ(ring.publish(tagged(0, n)), n);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(ring.read(1, out.data()), Read::Overwritten);
  EXPECT_EQ(ring.read(2, out.data()), Read::Overwritten);
  for (std::uint64_t n = 3; n < 7; ++n) {
    ASSERT_EQ(ring.read(n, out.data()), Read::Item) << n;
    EXPECT_EQ(number_of(out), n);
  }
}

namespace {
thread_local bool t_slow = false;
void hold_up_slow_threads() {
  if (t_slow) std::this_thread::sleep_for(kSeqlockStallLimit + 400ms);
}
}  // namespace

// Publishers of one slot one lap apart, the first held up inside its write for longer
// than the stall limit: a thread of this process is waited for (never written beside),
// a publisher in another live process is never written beside either (the later
// publisher gives its own item up), and no mix of two items is ever handed out.
TEST(PubSub, ALivePublisherHeldUpInsideItsWriteIsNeverWrittenBeside) {
  qt::ScratchDir dir;
  auto ring = make(dir, 2);
  Item out;
  {
    PubSubRing::publish_pause_for_tests = &hold_up_slow_threads;
    std::thread slow([&] {
      t_slow = true;
      EXPECT_EQ(ring.publish(tagged(1, 0)), 0u);
    });
    while (ring.head() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ring.publish(tagged(2, 1)), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ring.publish(tagged(2, 2)), 2u);  // slot 0, one lap after the slow one
    EXPECT_GE(std::chrono::steady_clock::now() - start, kSeqlockStallLimit);
    slow.join();
    PubSubRing::publish_pause_for_tests = nullptr;
    ASSERT_EQ(ring.read(2, out.data()), Read::Item);
    EXPECT_TRUE(intact(out));
    EXPECT_EQ(number_of(out), 2u);
  }

  // Another process, stopped inside its write of position 3 (slot 1).
  qt::SharedWithChildren<std::atomic<int>> inside;
  qt::stopped_inside = &*inside;
  const pid_t publisher = qt::fork_child([&] {
    PubSubRing::publish_pause_for_tests = &qt::pause_inside_write;
    auto mine = PubSubRing::open(dir.file("ring"), 2);
    return mine && mine->publish(tagged(3, 3)) == 3 ? 0 : 2;
  });
  ASSERT_TRUE(qt::wait_stopped(publisher));
  EXPECT_EQ(ring.publish(tagged(4, 4)), 4u);  // slot 0
  EXPECT_EQ(ring.publish(tagged(4, 5)), 5u);  // slot 1: cannot be taken; this item is given up
  EXPECT_EQ(ring.read(5, out.data()), Read::NotYet);
  ::kill(publisher, SIGCONT);
  EXPECT_EQ(qt::wait_child(publisher), 0);
  ASSERT_EQ(ring.read(3, out.data()), Read::Item);
  EXPECT_TRUE(intact(out));
  EXPECT_EQ(number_of(out), 3u);
  // The next lap of slot 1 goes on once the stalled lap is passed.
  EXPECT_EQ(ring.publish(tagged(4, 6)), 6u);
  EXPECT_EQ(ring.publish(tagged(4, 7)), 7u);
  ASSERT_EQ(ring.read(7, out.data()), Read::Item);
  EXPECT_EQ(number_of(out), 7u);
}
