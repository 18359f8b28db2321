// The block code's sending end against a scripted receiver on loopback: the
// open, interleaved sends, probe trains, the path report, the challenge
// echo, repair (and requests repeated while their repair travels), resends to a silent or newly challenging receiver, forged
// control frames (direct and through the impairment relay) and the ICMP
// error queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/link_support.hpp"
#include "link/relay_process.hpp"
#include "test_support.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/demux_queue.hpp"
#include "vrel/link/udp_bridge.hpp"

using namespace quenlor;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::address_of;
using quenlor::testing::loopback_udp;
using quenlor::testing::recv_waiting;

namespace {

using FakeClock = quenlor::testing::FakeLinkClock;

// A bridge whose socket is one of the test's, sending to the test's receiver.
struct Harness {
  FakeClock clock;
  int receiver_fd = loopback_udp({.receive_timeout = {0, 200'000}, .receive_buffer = 4 << 20});
  int bridge_fd = loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20});
  RsLink link;

  explicit Harness(std::size_t k = 2, std::size_t r = 1)
      : link(RsLink::open(address_of(receiver_fd), k, r, 64,
                          {.clock = &clock, .sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false})
                 .value()) {
    link.replace_socket(DgramSocket::open(bridge_fd), -1);
  }
  ~Harness() { ::close(receiver_fd); }

  std::uint32_t stream() const { return link.state().stream_id; }

  // Every datagram the receiver has, in order (waits up to 200 ms for the first).
  std::vector<Bytes> received() {
    std::vector<Bytes> out;
    for (;;) {
      Bytes b(2048);
      const ssize_t n = recv_waiting(receiver_fd, b.data(), b.size(), out.empty() ? 0 : MSG_DONTWAIT);
      if (n < 0) return out;
      b.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(b));
    }
  }
  std::vector<Bytes> received_of_type(std::uint8_t type) {
    std::vector<Bytes> out;
    for (Bytes& b : received()) {
      if (!b.empty() && b[0] == type) out.push_back(std::move(b));
    }
    return out;
  }
  void frame_from(int fd, const ControlFrame& f) {
    const Bytes bytes = control_frame_encode(f);
    const SocketAddress to = address_of(bridge_fd);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, to.get(), to.size()), static_cast<ssize_t>(bytes.size()));
  }
  void frame(const ControlFrame& f) { frame_from(receiver_fd, f); }
  void settle() { std::this_thread::sleep_for(2ms); }
  // The bridge's answer to a challenge, once it has read what was sent to it.
  std::optional<ControlFrame> answer() {
    settle();
    EXPECT_TRUE(link.control().has_value());
    for (const Bytes& b : received_of_type(kControlFrameType)) {
      if (auto f = control_frame_decode(b); f && f->challenge_answer) return f;
    }
    return std::nullopt;
  }
  void send_items(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(link.send(Bytes{static_cast<std::uint8_t>(i)}).has_value());
  }
};

}  // namespace

TEST(BlockBridge, OpenChecksTheDataShardCountAndTheFamily) {
  const int peer = loopback_udp();
  for (std::size_t k : {0u, 33u}) {
    auto link = RsLink::open(address_of(peer), k, 2, 64, {.sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false});
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(link.error().text(), "RS data-shard count k=" + std::to_string(k) + " out of range: need 1 <= k <= 32");
  }
  for (std::size_t k : {1u, 32u}) {
    EXPECT_TRUE(RsLink::open(address_of(peer), k, 2, 64, {.sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false}));
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  v6.sin6_addr = in6addr_loopback;
  // An IPv6 peer gets a socket of its own family (the link engine reaches IPv6 receivers).
  auto six = RsLink::open(SocketAddress::v6(v6), 8, 2, 64,
                          {.sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false});
  if (six) {
    EXPECT_EQ(six->peer().family(), AF_INET6);
  }
  ::close(peer);
}

TEST(BlockBridge, FirstSendReportsAndDepthOneSendsEachBlockAtOnce) {
  Harness h(2, 1);
  h.send_items(2);
  const auto got = h.received();
  ASSERT_EQ(got.size(), 4u);  // the path report at the first send, then the block's three shards
  EXPECT_EQ(got[1][0], 1);
  EXPECT_EQ(got[3][0], 1);
  const auto report = control_frame_decode(got[0]);
  ASSERT_TRUE(report);
  // The path report's tags: 4, 17, 5, 8 and 7 (9 only when the MTU is known).
  EXPECT_TRUE(report->send_time);
  EXPECT_EQ(report->stream_id, h.stream());
  EXPECT_EQ(report->sender_state->blocks_in_flight, 0);
  EXPECT_EQ(report->frame_counts, (FrameCounts{1, 0}));
  EXPECT_TRUE(report->link);
  EXPECT_FALSE(report->mtu);
  h.send_items(2);  // within 20 ms: no second report
  EXPECT_EQ(h.received().size(), 3u);
  h.clock.advance_ms(20);
  EXPECT_TRUE(h.link.periodic_frame().value());
  EXPECT_FALSE(h.link.periodic_frame().value());
  EXPECT_EQ(control_frame_decode(h.received()[0])->frame_counts->sent, 2u);
}

TEST(BlockBridge, AnItemLongerThanADatagramHoldsIsRefused) {
  Harness h(2, 0);
  const auto longer = h.link.send(Bytes(kMaxBlockItem + 1, 1));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(h.link.state().pending_items(), 0u);  // nothing of it was gathered
  EXPECT_TRUE(h.link.send(Bytes(100, 1)).has_value());
  EXPECT_EQ(h.link.state().pending_items(), 1u);
}

TEST(BlockBridge, DepthThreeSendsThreeBlocksInterleaved) {
  Harness h(2, 1);
  ControlFrame f{.loss_report = LossReport{0, 48, 1, 0}, .stream_id = h.stream()};  // jitter 48/255 -> depth 3
  h.frame(f);
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.levels(), (RedundancyLevels{2, 2, 3}));  // the kept parity floor stays 2
  h.received();
  h.send_items(4);  // two blocks: they wait
  EXPECT_TRUE(h.received_of_type(1).empty());
  EXPECT_EQ(h.link.pending_blocks(), 2u);
  h.send_items(2);
  const auto shards = h.received_of_type(1);
  ASSERT_EQ(shards.size(), 12u);
  EXPECT_EQ(h.link.state().held.begin()->second.r, 2u);  // no loss: the policy's floor of 2
  for (std::size_t i = 0; i < 12; ++i) {
    const ShardHeader sh = parse_shard_header(shards[i]).value();
    EXPECT_EQ(sh.block, i % 3) << i;
    EXPECT_EQ(sh.index, i / 3) << i;
  }
}

TEST(BlockBridge, ProbeTrainsOfTwentyEightAtMostEveryTwoSeconds) {
  Harness h(4, 0);
  h.send_items(1);
  h.received();
  h.clock.advance_ms(1999);
  h.send_items(1);
  for (const Bytes& b : h.received()) EXPECT_NE(b.size(), kProbeFrameBytes);
  h.clock.advance_ms(1);
  h.send_items(1);
  std::vector<Bytes> probes;
  for (Bytes& b : h.received()) {
    if (auto f = control_frame_decode(b); f && !f->train_probes.empty()) probes.push_back(std::move(b));
  }
  ASSERT_EQ(probes.size(), kTrainProbes);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].size(), 1400u);
    const auto f = control_frame_decode(probes[i]);
    ASSERT_EQ(f->train_probes.size(), 1u);
    EXPECT_EQ(f->train_probes[0].train, 0);
    EXPECT_EQ(f->train_probes[0].index, i);
  }
  h.clock.advance_ms(1000);
  h.send_items(1);
  for (const Bytes& b : h.received()) EXPECT_NE(b.size(), kProbeFrameBytes);
  EXPECT_EQ(h.link.counters().trains, 1u);
}

TEST(BlockBridge, AChallengeIsEchoedWithItsStreamIdAndValue) {
  Harness h;
  h.frame({.challenge = Challenge{h.stream(), 0x1234'5678'9ABCull}});
  h.frame({.challenge = Challenge{h.stream() + 2, 77}});  // another stream's: not ours to answer
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  const auto got = h.received();
  ASSERT_EQ(got.size(), 1u);
  const auto answer = control_frame_decode(got[0]);
  // With where the stream stands: nothing sent yet, so block 0.
  EXPECT_EQ(*answer, (ControlFrame{.challenge_answer = Challenge{h.stream(), 0x1234'5678'9ABCull}, .held_from = 0}));
  EXPECT_EQ(h.link.counters().challenges_answered, 1u);
}

TEST(BlockBridge, ANakIsServedAndAnAcknowledgementReleasesAndTimesARoundTrip) {
  Harness h(2, 1);
  h.send_items(6);
  h.received();
  h.clock.advance_ms(7);
  h.frame({.acked_through = 1, .nak = NakField{1, 0b101}, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  const auto got = h.received_of_type(1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse_shard_header(got[0])->flags, 4);
  EXPECT_EQ(parse_shard_header(got[1])->flags, 5);
  EXPECT_EQ(h.link.state().held_count(), 2u);
  EXPECT_EQ(h.link.filters().srtt_us, 7000u);
  EXPECT_EQ(h.link.counters().retransmitted, 2u);
}

// What a reader says it rebuilt and holds for a caller yet to poll (tag 20)
// releases nothing, but times the path and takes those blocks off the
// window's count, until the full window is unacknowledged; a claim past what
// was sent counts for nothing. The path report says the oldest block held
// (tag 21), where a reader started again beside the stream starts.
TEST(BlockBridge, WhatTheReaderRebuiltTimesThePathAndReleasesNothing) {
  Harness h(2, 1);
  h.send_items(8);  // blocks 0 to 3
  h.received();
  h.clock.advance_ms(5);
  h.frame({.acked_through = 1, .stream_id = h.stream(), .rebuilt_through = 3});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  ReliableLinkState& state = h.link.state();
  EXPECT_EQ(state.held_count(), 3u);  // block 0 alone released
  EXPECT_EQ(state.unacked_blocks(), 3u);
  EXPECT_EQ(state.blocks_in_flight(), 1u);  // block 3 alone still on its way
  EXPECT_EQ(h.link.filters().srtt_us, 5000u);
  state.window_limit = 3;
  EXPECT_EQ(state.blocks_in_flight(), 3u);
  state.window_limit = 256;
  h.frame({.stream_id = h.stream(), .rebuilt_through = 9});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(state.blocks_in_flight(), 1u);
  h.clock.advance_ms(20);
  ASSERT_TRUE(h.link.periodic_frame().value());
  const auto report = control_frame_decode(h.received()[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->held_from, 1u);
  EXPECT_EQ(report->sender_state->blocks_in_flight, 3);
}

// A forged frame must not release what the receiver still needs: frames from
// another address, and frames from the peer's address that do not name the
// stream, are ignored entirely.
TEST(BlockBridge, ForgedControlFramesReleaseNothing) {
  Harness h(2, 1);
  h.send_items(8);
  h.received();
  const int stranger = loopback_udp();
  h.frame_from(stranger, {.acked_through = 4, .stream_id = h.stream()});
  h.frame_from(stranger, {.challenge = Challenge{h.stream(), 5}});
  h.frame({.acked_through = 4});                                  // no tag 17
  h.frame({.acked_through = 4, .stream_id = h.stream() + 2});     // another stream
  h.frame({.acked_through = 4, .challenge = Challenge{h.stream(), 5}});  // not a bare challenge
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.state().held_count(), 4u);
  EXPECT_EQ(h.link.counters().foreign_frames, 2u);
  EXPECT_EQ(h.link.counters().unnamed_frames, 3u);
  EXPECT_TRUE(h.received().empty());  // no echo to anyone
  h.frame({.acked_through = 4, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.state().held_count(), 0u);
  ::close(stranger);
}

// A frame that acknowledges or asks for a block never sent (a corrupted copy)
// is ignored whole, its other tags too, and counted. The next block itself is
// the reader's probe of the tail: no such claim.
TEST(BlockBridge, FramesClaimingABlockNeverSentAreIgnoredAndCounted) {
  Harness h(2, 1);
  h.send_items(8);  // blocks 0 to 3
  h.received();
  h.clock.advance_ms(5);
  const ControlFrame claims[] = {
      {.acked_through = 5, .stream_id = h.stream()},
      {.acked_through = 2, .nak = NakField{5, 0b11}, .stream_id = h.stream()},
      {.acked_through = 2 | (1u << 24), .stream_id = h.stream()},
      {.nak = NakField{kOuterLevelMark | 1, 0b1}, .stream_id = h.stream()},
  };
  for (const ControlFrame& f : claims) h.frame(f);
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.counters().false_claims, 4u);
  EXPECT_EQ(h.link.state().held_count(), 4u);
  EXPECT_TRUE(h.received_of_type(1).empty());
  h.frame({.nak = NakField{4, 0b11}, .stream_id = h.stream()});  // the tail probe
  h.frame({.acked_through = 4, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.counters().false_claims, 4u);
  EXPECT_EQ(h.link.state().held_count(), 0u);
}

// An acknowledgement that released blocks the reader lacks (it claimed too
// much) leaves a reader that names the first of them in every later one: once
// it has for the limit, and still does, the block is owed. A late copy of an
// old acknowledgement, once, owes nothing; one at what was released ends it.
TEST(BlockBridge, AReaderThatKeepsAcknowledgingBelowWhatWasReleasedIsOwedTheBlock) {
  Harness h(2, 1);
  h.send_items(8);
  h.received();
  h.frame({.acked_through = 3, .stream_id = h.stream()});  // wrongly: the reader has block 0 only
  h.frame({.acked_through = 1, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  h.clock.advance_ms(1000);
  EXPECT_FALSE(h.link.owed_block(h.clock.now, 1'000'000'000)) << "said once, a second ago";
  for (int i = 0; i <= 10; ++i) {  // block 1, every 100 ms for a second
    h.frame({.acked_through = 1, .stream_id = h.stream()});
    h.settle();
    ASSERT_TRUE(h.link.control().has_value());
    h.clock.advance_ms(100);
  }
  h.frame({.acked_through = 1, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.owed_block(h.clock.now, 1'000'000'000), 1u);
  EXPECT_FALSE(h.link.owed_to_successor()) << "the reader whose acknowledgement released it";
  h.frame({.acked_through = 3, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_FALSE(h.link.owed_block(h.clock.now, 0));
}

// A reader started at the address of one whose acknowledgement released a
// block, and that waits below it, lacks what its predecessor's caller has: the
// block is owed to a successor, and its items stay acknowledged.
TEST(BlockBridge, ABlockAReaderBeforeAcknowledgedIsOwedToItsSuccessor) {
  Harness h(2, 1);
  h.send_items(8);
  h.received();
  constexpr std::uint64_t first = 0xA1, next = 0xB2;
  h.frame({.acked_through = 3, .stream_id = h.stream(), .reader = first, .last_word = true});
  h.frame({.challenge = Challenge{h.stream(), 6}, .reader = next});
  EXPECT_EQ(h.answer()->held_from, 3u);
  h.frame({.acked_through = 1, .stream_id = h.stream(), .reader = next});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.owed_block(h.clock.now, 0), 1u);
  EXPECT_TRUE(h.link.owed_to_successor());
}

// A reader asks for what it lacks every 12 ms until it comes. Where the path
// holds a repair in a queue for longer, each request asked for what was on its
// way: served every time, the repairs filled that queue further and the link
// crawled (a block's shards went again dozens of times while the reader waited
// on the first copy). A shard sent again goes again on request only once it
// has had 1.2 round trips (at least 18 ms) to arrive; shards not yet sent
// again go at once, and requests piled up at the socket send one copy.
TEST(BlockBridge, AShardAskedForAgainBeforeItsRepairCouldArriveIsNotSentAgain) {
  Harness h(2, 1);
  h.send_items(4);  // two blocks of three shards
  h.received();
  const auto resent = [&](std::initializer_list<NakField> asks) {
    for (const NakField& n : asks) h.frame({.nak = n, .stream_id = h.stream()});
    h.settle();
    EXPECT_TRUE(h.link.control().has_value());
    return h.received_of_type(kBlockShardType).size();
  };
  EXPECT_EQ(resent({NakField{0, 0b011}}), 2u);
  h.clock.advance_ms(12);
  EXPECT_EQ(resent({NakField{0, 0b011}}), 0u);  // still on its way
  EXPECT_EQ(resent({NakField{0, 0b111}}), 1u);  // shard 2 was not asked for before
  EXPECT_EQ(resent({NakField{1, 0b111}, NakField{1, 0b111}, NakField{1, 0b111}}), 3u);
  h.clock.advance_ms(7);
  EXPECT_EQ(resent({NakField{0, 0b011}}), 2u);  // 19 ms on: lost, it goes again
  EXPECT_EQ(h.link.counters().repeats_held, 2u + 2u + 6u);
}

// A reader quiet for a quiet period gets the oldest held block again, once
// per period. Heard again, it gets the newest held block, whose requests then
// name what it lacks below it; each time it goes quiet and comes back, that
// block goes again only as its backoff allows. (Before, everything held went
// again at every return: where the path holds the reader's words back for a
// few hundred milliseconds at a time, as a relay or a host starved of the
// processor does, every return put a window of copies in the path's queue,
// ahead of what the reader waited for, and its acknowledgement stalled.)
TEST(BlockBridge, AReaderHeardAgainAfterASilenceGetsTheNewestHeldBlock) {
  Harness h(2, 1);
  h.send_items(8);  // blocks 0 to 3
  h.received();
  h.clock.advance_ms(249);
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());
  h.clock.advance_ms(1);
  ASSERT_TRUE(h.link.control().has_value());
  auto again = h.received_of_type(1);
  ASSERT_EQ(again.size(), 2u);  // block 0's data shards
  EXPECT_EQ(parse_shard_header(again[0])->block, 0u);
  EXPECT_EQ(parse_shard_header(again[0])->flags, 4);
  EXPECT_TRUE(h.link.receiver_silent());
  h.clock.advance_ms(100);
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());  // once per quiet period
  const auto back = [&] {
    h.frame({.frame_counts = FrameCounts{1, 1}, .stream_id = h.stream()});
    h.settle();
    h.clock.advance_ms(1);  // budget for the queued resends
    EXPECT_TRUE(h.link.control().has_value());
    EXPECT_FALSE(h.link.receiver_silent());
    std::vector<std::uint32_t> blocks;
    for (const Bytes& b : h.received_of_type(1)) blocks.push_back(parse_shard_header(b)->block);
    return blocks;
  };
  const auto quiet = [&] {
    h.clock.advance_ms(250);
    EXPECT_TRUE(h.link.control().has_value());
    EXPECT_TRUE(h.link.receiver_silent());
    h.received();  // the oldest block, for the silence
  };
  EXPECT_EQ(back(), (std::vector<std::uint32_t>{3, 3}));  // the newest held block's data shards
  for (int i = 0; i < 3; ++i) {
    quiet();
    EXPECT_EQ(back(), (std::vector<std::uint32_t>{3, 3}));
  }
  // Acknowledged in part, the newest is still the one to go.
  h.frame({.acked_through = 2, .stream_id = h.stream()});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  quiet();
  EXPECT_EQ(back(), (std::vector<std::uint32_t>{3, 3}));
}

// A shard the reader asks for again and again, while the path holds every
// copy, goes again each time only after twice as long as the time before
// (from 1.2 round trips, at least 18 ms, up to a second): on a path whose
// queue has grown to seconds, a fixed guard sent a missing shard forty times a
// second, each copy behind the last. A reader new at the address gets
// everything held at once, and the backoff counts afresh from there.
TEST(BlockBridge, AShardAskedForAgainAndAgainWaitsTwiceAsLongEachTime) {
  Harness h(2, 1);
  h.send_items(4);  // blocks 0 and 1
  h.received();
  // The shards that came since the last look, without waiting for one.
  const auto shards_now = [&] {
    std::size_t n = 0;
    Bytes b(2048);
    while (recv_waiting(h.receiver_fd, b.data(), b.size(), MSG_DONTWAIT) > 0) n += b[0] == kBlockShardType;
    return n;
  };
  const auto ask = [&](NakField n) {
    h.frame({.nak = n, .stream_id = h.stream()});
    h.settle();
    EXPECT_TRUE(h.link.control().has_value());
    return shards_now();
  };
  std::vector<std::uint64_t> sent_at;
  for (std::uint64_t ms = 0; ms <= 2'400; ms += 6, h.clock.advance_ms(6)) {  // the request every 6 ms
    if (ask(NakField{0, 0b001}) != 0) sent_at.push_back(ms);
  }
  EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{0, 18, 54, 126, 270, 558, 1134, 2136}));
  EXPECT_EQ(ask(NakField{0, 0b010}), 1u);  // another shard's first copy goes at once
  // A reader new at the address gets everything held at once, and the
  // backoff counts afresh from that copy.
  h.frame({.challenge = Challenge{h.stream(), 9}});
  h.settle();
  h.clock.advance_ms(1);  // budget for the queued resends
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(shards_now(), 4u);  // both held blocks' data shards
  h.clock.advance_ms(17);
  EXPECT_EQ(ask(NakField{0, 0b001}), 0u);
  h.clock.advance_ms(1);
  EXPECT_EQ(ask(NakField{0, 0b001}), 1u);  // a round trip's guard after the copy it was sent
}

// As on the sliding code, what goes again is judged on everything the reader
// said: while its acknowledgement waits at the socket of an end whose reader
// thread queues it, or that thread has taken it and not yet queued it, the
// reader is not taken for silent and nothing goes again, neither the oldest
// block nor what a request taken in before it asked for (a reader started
// again at its port would take either for where the stream stands, and hand
// out again what its predecessor's caller had); once queued, it is taken in
// first. (Before, block 0 went again at once, for the silence and for the
// request.)
TEST(BlockBridge, ASilenceIsJudgedOnlyOnceEveryFrameThatCameIsTakenIn) {
  Harness h(2, 1);
  auto own = std::make_shared<SharedSocket>(loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20}));
  auto frames = std::make_shared<DemuxQueue>();
  h.link.replace_socket(DgramSocket::demux(own, frames), -1);
  h.send_items(4);
  h.received();
  h.clock.advance_ms(300);  // quiet for longer than a quiet period
  const Bytes asked = control_frame_encode({.nak = NakField{0, 0b11}, .stream_id = h.stream()});
  ASSERT_TRUE(frames->push(DemuxRecord{asked, address_of(h.receiver_fd), std::nullopt}));
  const Bytes said = control_frame_encode({.acked_through = 2, .stream_id = h.stream()});
  const SocketAddress at = address_of(own->fd());
  ASSERT_EQ(::sendto(h.receiver_fd, said.data(), said.size(), 0, at.get(), at.size()),
            static_cast<ssize_t>(said.size()));
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());
  EXPECT_FALSE(h.link.receiver_silent());
  frames->mark_receiving(true);  // the reader thread has it in hand
  Bytes taken(256);
  taken.resize(static_cast<std::size_t>(::recv(own->fd(), taken.data(), taken.size(), 0)));
  ASSERT_EQ(taken, said);
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());
  EXPECT_FALSE(h.link.receiver_silent());
  ASSERT_TRUE(frames->push(DemuxRecord{taken, address_of(h.receiver_fd), std::nullopt}));
  frames->mark_receiving(false);
  h.clock.advance_ms(1);
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());
  EXPECT_FALSE(h.link.receiver_silent());
  EXPECT_EQ(h.link.state().held_count(), 0u);
}

// A request held over for a socket that is never found empty goes once the
// reader thread has read thousands of datagrams meanwhile (a flood it has yet
// to take in), however few turns that takes; while it reads nothing
// (descheduled, or just woken from a stop, with a reader's last
// acknowledgements still at the socket) no number of turns lets it go.
// (Before, 16 turns let it go, which a sender's caller makes in well under a
// millisecond: the block code's successor then started at block 0, handed
// out again what its predecessor's caller had, in about 1 of 150 turns of
// the hand-over test under load.)
TEST(BlockBridge, ARequestHeldForASocketNeverFoundEmptyGoesOnceTheReaderHasReadPastIt) {
  Harness h(2, 1);
  auto own = std::make_shared<SharedSocket>(loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20}));
  auto frames = std::make_shared<DemuxQueue>();
  h.link.replace_socket(DgramSocket::demux(own, frames), -1);
  h.send_items(4);
  h.received();
  frames->mark_receiving(true);  // the reader thread has one in hand, and stalls
  const Bytes asked = control_frame_encode({.nak = NakField{0, 0b11}, .stream_id = h.stream()});
  ASSERT_TRUE(frames->push(DemuxRecord{asked, address_of(h.receiver_fd), std::nullopt}));
  for (int turn = 0; turn < 1000; ++turn) ASSERT_TRUE(h.link.control().has_value());
  EXPECT_TRUE(h.received_of_type(1).empty());
  std::size_t turns = 0;
  for (; turns < 100 && h.received_of_type(1).empty(); ++turns) {
    for (int i = 0; i < 512; ++i) frames->mark_receiving(true);  // a flood it keeps reading
    ASSERT_TRUE(h.link.control().has_value());
  }
  EXPECT_GT(turns, 4u);
  EXPECT_LE(turns, 12u);
  frames->mark_receiving(false);
}

// A turn of the end's reader thread that steps aside for a caller (its stop
// asked for) ends between two frames: every frame it took is read, and the
// caller's call takes the rest. (Before, the turn dropped the frame it had
// just taken when it looked at its stop, every 64 frames and 2 ms: a reader's
// acknowledgement, last word or successor's challenge lost at the sender as
// if the path had lost it.)
TEST(BlockBridge, ATurnThatStepsAsideLosesNoFrameItTook) {
  // Each reading of this clock takes real time, so that the turn's look at its
  // stop (at most every 2 ms) comes while frames are still queued.
  struct CrawlingClock final : LinkClock {
    std::uint64_t now = 1'000'000'000;
    std::uint64_t now_ns() override {
      std::this_thread::sleep_for(50us);
      return now += 1'000;
    }
    void sleep_ns(std::uint64_t ns) override { now += ns; }
  } clock;
  const int receiver_fd = loopback_udp({.receive_timeout = {0, 200'000}, .receive_buffer = 4 << 20});
  auto link = RsLink::open(address_of(receiver_fd), 2, 1, 64,
                           {.clock = &clock, .sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(),
                            .watch_net_events = false});
  ASSERT_TRUE(link);
  auto own = std::make_shared<SharedSocket>(loopback_udp({.nonblocking = true, .receive_buffer = 4 << 20}));
  auto frames = std::make_shared<DemuxQueue>();
  link->replace_socket(DgramSocket::demux(own, frames), -1);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(link->send(Bytes{static_cast<std::uint8_t>(i)}).has_value());
  const std::uint64_t before = link->counters().frames_received;
  // The reader's word on each block in turn, many times over.
  constexpr std::uint32_t kFrames = 300;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const Bytes frame = control_frame_encode({.acked_through = 1 + i * 5 / kFrames, .stream_id = link->state().stream_id});
    ASSERT_TRUE(frames->push(DemuxRecord{frame, address_of(receiver_fd), std::nullopt}));
  }
  auto asked = [] { return true; };
  const auto stepped_aside = link->control(Interrupt(asked));
  ASSERT_FALSE(stepped_aside.has_value());
  EXPECT_EQ(stepped_aside.error().kind(), IoErrorKind::Interrupted);
  const std::uint64_t in_turn = link->counters().frames_received - before;
  EXPECT_GT(in_turn, 0u);
  EXPECT_LT(in_turn, kFrames);
  ASSERT_TRUE(link->control().has_value());
  EXPECT_EQ(link->counters().frames_received - before, kFrames);
  EXPECT_EQ(link->state().acked_count, 5u);
  ::close(receiver_fd);
}

// A new challenge is a reader that does not know the stream (most often one
// started again): everything held goes to it again at once, as to a reader
// back from silence, and a challenge repeated while its answer travels brings
// nothing more. Before, such a reader got a block a round trip by asking,
// while a full window sent nothing new.
TEST(BlockBridge, ANewChallengeBringsEverythingHeldAgain) {
  Harness h(2, 1);
  h.send_items(4);
  h.received();
  const auto resent = [&](std::optional<Challenge> c) {
    h.frame({.frame_counts = FrameCounts{1, 1}, .challenge = c, .stream_id = h.stream()});
    h.settle();
    h.clock.advance_ms(1);  // budget for the queued resends
    EXPECT_TRUE(h.link.control().has_value());
    return h.received_of_type(1).size();
  };
  EXPECT_EQ(resent(std::nullopt), 0u);               // the reader it has
  EXPECT_EQ(resent(Challenge{h.stream(), 5}), 4u);   // both held blocks' data shards
  EXPECT_EQ(resent(Challenge{h.stream(), 5}), 0u);   // the same challenge again
  EXPECT_EQ(resent(Challenge{h.stream(), 6}), 4u);   // the next reader's
  EXPECT_EQ(h.link.counters().challenges_answered, 3u);
}

// A reader's challenge is answered with where the stream stands after every
// frame that came before it. A reader new at the address (another mark) is
// answered only once the last frames of the one before it have had the time
// to come, having overtaken them on the path: they still release meanwhile.
// Once it is answered, what the one before says releases and asks for
// nothing; what the new one says does.
TEST(BlockBridge, ANewReaderIsToldWhereToStartOnceItsPredecessorsLastWordHadTimeToCome) {
  Harness h(2, 1);
  h.send_items(12);  // six blocks
  h.received();
  constexpr std::uint64_t first = 0xA1, next = 0xB2;
  h.frame({.acked_through = 2, .stream_id = h.stream(), .reader = first});
  h.frame({.challenge = Challenge{h.stream(), 5}, .reader = first});
  EXPECT_EQ(h.answer()->held_from, 2u);
  h.frame({.challenge = Challenge{h.stream(), 6}, .reader = next});  // ahead of the first's last word
  h.frame({.acked_through = 4, .stream_id = h.stream(), .reader = first});
  EXPECT_FALSE(h.answer());
  EXPECT_EQ(h.link.state().acked_count, 4u);
  h.clock.advance_ms(30);
  h.frame({.challenge = Challenge{h.stream(), 6}, .reader = next});
  EXPECT_EQ(h.answer()->held_from, 4u);
  h.frame({.acked_through = 5, .nak = NakField{4, 0b11}, .stream_id = h.stream(), .reader = first});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.state().acked_count, 4u);
  EXPECT_TRUE(h.received_of_type(kBlockShardType).empty());
  EXPECT_EQ(h.link.counters().other_readers, 1u);
  h.frame({.acked_through = 5, .stream_id = h.stream(), .reader = next});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.state().acked_count, 5u);
}

// A reader that said its last word (it went) leaves nothing on the path to
// wait for: the next reader's challenge is answered at once, where that word
// left the stream.
TEST(BlockBridge, ANewReaderIsAnsweredAtOnceOnceTheOneBeforeSaidItsLastWord) {
  Harness h(2, 1);
  h.send_items(12);  // six blocks
  h.received();
  constexpr std::uint64_t first = 0xA1, next = 0xB2, third = 0xC3;
  h.frame({.challenge = Challenge{h.stream(), 5}, .reader = first});
  EXPECT_EQ(h.answer()->held_from, 0u);
  h.frame({.acked_through = 4, .stream_id = h.stream(), .reader = first, .last_word = true});
  h.frame({.challenge = Challenge{h.stream(), 6}, .reader = next});
  EXPECT_EQ(h.answer()->held_from, 4u);
  h.frame({.acked_through = 5, .stream_id = h.stream(), .reader = first});
  h.settle();
  ASSERT_TRUE(h.link.control().has_value());
  EXPECT_EQ(h.link.state().acked_count, 4u);
  // The word is the one reader's: the reader after the next waits again.
  h.frame({.challenge = Challenge{h.stream(), 7}, .reader = third});
  EXPECT_FALSE(h.answer());
}

// The impairment relay sends a forged copy of every frame the receiver sends,
// from its own address: none of them moves the sender, and every true copy
// is taken.
TEST(BlockBridge, ForgedCopiesFromTheRelayReleaseNothing) {
  if (!quenlor::testing::RelayProcess::available()) GTEST_SKIP() << "the relay script is not beside the build";
  FakeClock clock;
  const int receiver = loopback_udp({.receive_timeout = {5, 0}});
  quenlor::testing::RelayProcess relay({"--target", address_of(receiver).text(), "--forge", "1"});
  ASSERT_TRUE(relay.address());
  auto link = RsLink::open(*relay.address(), 2, 1, 64,
                           {.clock = &clock, .sensor = std::make_unique<quenlor::testing::QuietLinkSensor>(), .watch_net_events = false});
  ASSERT_TRUE(link);
  const int bridge_fd = loopback_udp({.nonblocking = true});
  link->replace_socket(DgramSocket::open(bridge_fd), -1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(link->send(Bytes{1}).has_value());
  // The relay's inner address, from the first datagram it forwards.
  Bytes buffer(2048);
  sockaddr_in inner{};
  socklen_t len = sizeof inner;
  ASSERT_GT(recv_waiting(receiver, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&inner), &len), 0);
  // Frames that acknowledge nothing, with the acknowledgement as a 4-byte
  // varint: a flipped byte there makes a large one.
  const std::uint32_t stream = link->state().stream_id;
  Bytes frame{4, 1, 4, 0x80, 0, 0, 0, 17, 8};
  quic_varint_write(frame, stream);
  frame[8] = static_cast<std::uint8_t>(frame.size() - 9);
  // In rounds the link's socket holds whole (a round's true and forged copies
  // fit any receive buffer), each taken before the next is sent, so every copy
  // is counted however slowly the relay and the link are scheduled.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  constexpr std::uint64_t kRound = 20;
  for (std::uint64_t sent = kRound; sent <= 200; sent += kRound) {
    for (std::uint64_t i = 0; i < kRound; ++i) {
      ASSERT_EQ(::sendto(receiver, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&inner), len),
                static_cast<ssize_t>(frame.size()));
    }
    while ((link->counters().foreign_frames < sent || link->counters().frames_received < sent) &&
           std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(link->control().has_value());
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(link->counters().foreign_frames, sent);
    ASSERT_EQ(link->counters().frames_received, sent);  // the true copies came through
  }
  EXPECT_EQ(link->state().held_count(), 4u);
  ::close(receiver);
}

// The error queue: a datagram to a closed port comes back as an ICMP error
// naming the offender, inside a network namespace of the test's own.
TEST(IcmpErrors, AClosedPortIsReportedInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (quenlor::testing::kSanitized) GTEST_SKIP() << "a forked child of a sanitized process starts no threads";
  struct Outcome {
    int errors = -1;
    std::uint32_t offender = 0;
    std::size_t payload = 0;
    std::uint8_t first = 0;
  };
  quenlor::testing::SharedWithChildren<Outcome> out;
  const pid_t child = quenlor::testing::fork_child([&]() -> int {
    ::alarm(20);
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return 78;
    const int closed = loopback_udp();
    const SocketAddress to = address_of(closed);
    ::close(closed);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (::connect(fd, to.get(), to.size()) != 0) return 79;
    const std::uint8_t d[3] = {1, 2, 3};
    ::send(fd, d, sizeof d, 0);
    std::vector<IcmpError> errors;
    for (int i = 0; i < 200 && errors.empty(); ++i) {
      std::this_thread::sleep_for(1ms);
      errors = drain_icmp_errors(fd);
    }
    out->errors = static_cast<int>(errors.size());
    if (!errors.empty()) {
      out->offender = errors[0].offender;
      out->payload = errors[0].payload.size();
      out->first = errors[0].payload.empty() ? 0 : errors[0].payload[0];
    }
    out->errors += static_cast<int>(drain_icmp_errors(fd).size());  // now empty
    return 0;
  });
  const int status = quenlor::testing::wait_child(child, 30s);
  if (status == 77) GTEST_SKIP() << "no network namespace here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(out->errors, 1);
  EXPECT_EQ(out->offender, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(out->payload, 3u);
  EXPECT_EQ(out->first, 1);
}
