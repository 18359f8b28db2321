// Both ends of the sliding-code link on loopback with their real demux reader
// threads, the receiver served on a thread of its own: what the sanitizers
// watch (the relay's impairments are tested end to end from Python).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "link/link_support.hpp"
#include "vrel/base/little_endian.hpp"
#include "vrel/link/demux_reader.hpp"
#include "vrel/link/rlc_receiver.hpp"
#include "vrel/link/sens_rlc.hpp"

using namespace quenlor;

namespace {

// One end of the link: a loopback UDP socket and the demux reader thread that runs on it. The
// link's objects take their datagrams from the sliding queue in the shared context, not from the
// socket directly.
struct LinkEnd {
  int fd = quenlor::testing::loopback_udp({.receive_timeout = {0, 5000}, .receive_buffer = 4 << 20});
  DemuxContext context;
  ThreadHandle reader;

  explicit LinkEnd(bool receiving) {
    context.socket = std::make_shared<SharedSocket>(fd);
    if (receiving) {
      context.received = std::make_shared<std::atomic<std::uint64_t>>(0);
    } else {
      context.peer_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    reader = *spawn_demux_reader(context);
  }
  ~LinkEnd() {
    // Set before the join, which would otherwise wait on a reader never told to end.
    context.stop->store(true);
    reader.join();
  }
  DgramSocket sliding() { return DgramSocket::demux(context.socket, context.sliding_queue); }
};

}  // namespace

TEST(RlcLink, ItemsCrossInOrderBetweenThreads) {
  constexpr std::uint32_t kItems = 20000;
  LinkEnd receiving(true), sending(false);
  // Ten symbol bytes hold a two-byte length and the eight-byte item; the sender's first setting
  // must match.
  RlcReceiver receiver(10);
  receiver.install_feedback_socket(receiving.sliding());
  RlcSender sender(sending.sliding(), quenlor::testing::address_of(receiving.fd), {10, 4096, 4, false, false, 0});
  std::atomic<bool> stop{false};
  // Plain integers suffice: only the receiving thread touches them until the join, and the checks
  // read them after it.
  std::uint32_t next = 0, wrong = 0;
  std::thread rx([&] {
    const auto deadline = monotonic_ns() + 60'000'000'000;
    while (!stop.load() && next < kItems && monotonic_ns() < deadline) {
      auto got = receiver.service();
      ASSERT_TRUE(got.has_value());
      for (const auto& r : *got) {
        // Item k carries k, so a lost, repeated or reordered item shows as a mismatch with the
        // running count.
        if (r.item.size() != 8 || load_le<std::uint32_t>(r.item.data()) != next) ++wrong;
        ++next;
      }
    }
  });
  std::uint8_t item[8] = {};
  for (std::uint32_t k = 0; k < kItems; ++k) {
    store_le(item, k);
    ASSERT_TRUE(sender.pace_send(item));
  }
  // Waits before stopping the receiver, whose service calls send the acknowledgements.
  const bool acked = *sender.wait_acked(kItems, 30'000'000'000);
  stop = true;
  rx.join();
  EXPECT_TRUE(acked);
  EXPECT_EQ(next, kItems);
  EXPECT_EQ(wrong, 0u);
}
