// The block code's receiving half: filing, decoding, in-order delivery, loss
// accounting, the missing list, the feedback frame and what a session learns
// from its sender's control frames; and, end to end with the sending half,
// a million items through Bernoulli and burst loss.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "link/block_fuzz.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/reliable_udp_receiver.hpp"
#include "vrel/link/udp_bridge_receiver.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Times handed to the session are in nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;

// The payload is n in little-endian order, repeated every four bytes, so a delivered item shows
// which one it was: item(258) is 02 01 00 00. At the default length of 4 it is exactly n.
Bytes item(std::uint32_t n, std::size_t len = 4) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * (i % 4)));
  return b;
}

// A sender's datagrams, block by block.
struct Blocks {
  ReliableLinkState sender;
  std::vector<Datagrams> blocks;
  // rs_push_item returns nothing until an item completes a block, then all k + r datagrams of that
  // block, data shards first and parity after them. The loop therefore collects whole blocks, and
  // blocks[b][i] is shard i of block b. With first_item 0, block b carries items b * k up to b * k
  // + k - 1.
  Blocks(std::size_t k, std::size_t r, std::size_t count, std::uint32_t first_item = 0)
      : sender(reliable_link_state_new(k, r, 64, 7)) {
    std::uint32_t n = first_item;
    while (blocks.size() < count) {
      Datagrams d = rs_push_item(sender, item(n++));
      if (!d.empty()) blocks.push_back(std::move(d));
    }
  }
};

// A receiver on stream 7, the stream the senders here use; shards of another stream would not be
// filed. The list out is not cleared between calls, so a test sees everything delivered so far, in
// order.
struct Session {
  RsSession s = rs_session_new(0);
  std::vector<DeliveredBlock> out;
  std::uint64_t now = 0;
  Session() { rs_session_reset(s, 7); }
  void give(const Datagram& d) { rs_receive_datagram(s, d, now, out); }
  std::vector<std::uint64_t> delivered_blocks() const {
    std::vector<std::uint64_t> b;
    for (const auto& d : out) b.push_back(d.block);
    return b;
  }
};

// Sets the resend flag in the header's flag byte and leaves the rest alone, so the receiver sees
// the same shard of the same block, marked as a repair.
Datagram as_resend(Datagram d) {
  d[8] |= kShardResend;
  return d;
}

}  // namespace

// Block 2 is complete before block 1 has anything, so it has to wait. With k = 2, the parity shard
// alone decodes nothing; the second shard completes block 1, and that one call releases blocks 1
// and 2 together.
TEST(BlockReceiver, AMissingBlockHoldsBackTheNextUntilDecoded) {
  Blocks b(2, 1, 3);
  Session s;
  for (const Datagram& d : b.blocks[0]) s.give(d);
  for (const Datagram& d : b.blocks[2]) s.give(d);
  EXPECT_EQ(s.delivered_blocks(), (std::vector<std::uint64_t>{0}));
  s.give(b.blocks[1][2]);  // parity and one data shard: enough
  EXPECT_EQ(s.delivered_blocks(), (std::vector<std::uint64_t>{0}));
  s.give(b.blocks[1][1]);
  EXPECT_EQ(s.delivered_blocks(), (std::vector<std::uint64_t>{0, 1, 2}));
  std::vector<Bytes> items;
  for (const auto& d : s.out) {
    for (auto it : d.items()) items.emplace_back(it.begin(), it.end());
  }
  // An assertion rather than an expectation, because the loop below indexes six items: three
  // blocks of two.
  ASSERT_EQ(items.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(items[i], item(i));
}

// Giving up acts on the block delivery waits for, whether or not any of its shards came. The gap
// is still reported as a delivered block marked given_up, so the consumer sees every block number.
TEST(BlockReceiver, AGivenUpBlockLetsTheNextOnesOut) {
  Blocks b(2, 1, 3);
  Session s;
  s.give(b.blocks[1][0]);
  for (const Datagram& d : b.blocks[2]) s.give(d);
  EXPECT_TRUE(s.out.empty());
  rs_give_up_block(s.s, s.out);  // block 0, of which nothing came
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_TRUE(s.out[0].given_up);
  EXPECT_EQ(s.out[0].k, 2u);  // the session's first k
  rs_give_up_block(s.s, s.out);  // block 1, holding one shard
  // One call added two entries: block 1 as given up, and block 2, which was decoded already and
  // had only been waiting behind it.
  ASSERT_EQ(s.out.size(), 3u);
  EXPECT_TRUE(s.out[1].given_up);
  EXPECT_EQ(s.out[2].block, 2u);
  EXPECT_EQ(s.out[2].items().size(), 2u);
  EXPECT_EQ(s.s.next_block, 3u);
  // The lone shard of block 1 must leave the byte count too; if it stayed, abandoned blocks would
  // slowly use up the store.
  EXPECT_EQ(s.s.stored_bytes, 0u);
}

// With k = 1 and r = 0 each datagram is a complete block. After block 0 next_block is 1, so the
// window of 256 covers blocks 1 to 256: block 257 is dropped and block 256 is kept, held back
// because block 1 is still missing.
TEST(BlockReceiver, LateAndOutOfWindowDatagramsAreIgnored) {
  Blocks b(1, 0, 258);
  Session s;
  s.give(b.blocks[0][0]);
  s.give(b.blocks[0][0]);      // late duplicate of next_block - 1
  s.give(b.blocks[257][0]);    // next_block + 256
  EXPECT_EQ(s.out.size(), 1u);
  EXPECT_TRUE(s.s.blocks.empty());
  s.give(b.blocks[256][0]);    // next_block + 255: within the window
  EXPECT_EQ(s.s.blocks.size(), 1u);
}

// Data shards 2 and 3 never arrive and are rebuilt from the two parity shards. The first block
// sets the averages directly: 2 lost of 4 expected. The loss byte is that share scaled to 255,
// 127.5 cut down to 127.
TEST(BlockReceiver, TwoDataShardsRebuiltRaiseTheLossByte) {
  Blocks b(4, 2, 1);
  Session s;
  for (std::size_t i : {0u, 1u, 4u, 5u}) s.give(b.blocks[0][i]);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(s.out[0].items().size(), 4u);
  EXPECT_EQ(s.s.expected_ewma, 4u);
  EXPECT_EQ(s.s.lost_ewma, 2u);
  EXPECT_EQ(rs_feedback_summary(s.s).loss, 127);
  EXPECT_EQ(s.s.congestion_count, 1u);
}

// A shard seen first as a resend looks lost, but an original that turns up later shows it was only
// delayed. With the guard on, that takes the loss back; with it off, the shard stays counted. The
// original has to come before the block decodes, so it is given ahead of the second shard.
TEST(BlockReceiver, ReorderGuardForgivesAnOriginalThatCameAfterItsResend) {
  for (bool guard : {true, false}) {
    Blocks b(2, 1, 1);
    Session s;
    s.s.reorder_guard = guard;
    s.give(as_resend(b.blocks[0][0]));  // only as a resend so far
    s.give(b.blocks[0][0]);             // then the original
    s.give(b.blocks[0][1]);
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.s.lost_ewma, guard ? 0u : 1u) << guard;
  }
  Blocks b(2, 1, 1);
  Session s;
  s.give(as_resend(b.blocks[0][0]));
  s.give(b.blocks[0][1]);
  EXPECT_EQ(s.s.lost_ewma, 1u);  // the original never came: lost
}

TEST(BlockReceiver, EmptyItemsKeepTheirSlotsButAreNotItems) {
  ReliableLinkState sender = reliable_link_state_new(4, 1, 64, 7);
  rs_push_item(sender, item(1));
  rs_push_item(sender, {});
  const Datagrams d = rs_flush(sender);  // two padding slots as well
  Session s;
  for (const Datagram& x : d) s.give(x);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(s.out[0].slots.size(), 4u);
  EXPECT_EQ(s.out[0].slots[0], item(1));
  EXPECT_TRUE(s.out[0].slots[1].empty());
  EXPECT_EQ(s.out[0].items().size(), 1u);
}

// The session state is written by hand. Block 5 has no entry, so its shard count is unknown and
// the mask is all ones. Block 6 holds shard 0 of three, which leaves bits 1 and 2, 0b110. Block 7
// is decoded and is not listed.
TEST(BlockReceiver, MissingList) {
  Session s;
  s.s.next_block = 5;
  s.s.highest_decoded = 7;
  s.s.highest_seen = 7;
  s.s.blocks.emplace(6, block_in_progress_new(2, 1, 4));
  s.s.blocks[6].received = 1;
  s.s.blocks.emplace(7, block_in_progress_new(2, 1, 4));
  s.s.blocks[7].decoded = true;
  EXPECT_EQ(rs_missing_list(s.s, 64, false), (std::vector<MissingShards>{{5, 0xFFFF'FFFFu}, {6, 0b110}}));
  // The limit keeps the oldest entries, and the oldest is the block that holds up delivery.
  EXPECT_EQ(rs_missing_list(s.s, 1, true), (std::vector<MissingShards>{{5, 0xFFFF'FFFFu}}));
  s.s.highest_seen = 9;
  // With the flag set the list runs past highest_decoded, 7, up to highest_seen, 9. No shard of
  // block 9 is on file, so its mask is full.
  EXPECT_EQ(rs_missing_list(s.s, 64, true).back(), (MissingShards{9, 0xFFFF'FFFFu}));
}

TEST(BlockReceiver, RefusesWhatNoSenderCouldHaveMade) {
  Blocks b(2, 1, 1);
  Session s;
  // Each edit works on a fresh copy of one valid shard, so each refusal has a single cause.
  auto with = [&](auto edit) {
    Datagram d = b.blocks[0][0];
    edit(d);
    s.give(d);
  };
  with([](Datagram& d) { d.resize(14); });                  // a shard of one byte
  with([](Datagram& d) { d.resize(13); });                  // no shard at all
  with([](Datagram& d) { d[6] = 0; });                      // k = 0
  with([](Datagram& d) { d[6] = 30, d[7] = 3; });           // k + r > 32
  with([](Datagram& d) { d[5] = 3; });                      // index past k + r
  with([](Datagram& d) { d[4] |= 0x80; });                  // the outer level
  // The count is read before the shard of another stream is given; for that one the test only
  // checks that nothing is filed or delivered.
  EXPECT_EQ(s.s.refused, 6u);
  with([](Datagram& d) { d[9] ^= 2; });                     // another stream
  EXPECT_TRUE(s.s.blocks.empty());
  EXPECT_TRUE(s.out.empty());
}

// Block numbers take 31 bits on the wire, while the session counts on in 64. Here the wire numbers
// go 0x7FFFFFFE, 0x7FFFFFFF, 0, 1, and the receiver has to place the last two after the first two.
// After four blocks next_block is 0x80000002, whose low 31 bits are the acknowledged 2.
TEST(BlockReceiver, DeliversAcrossTheWrapOfBlockNumbers) {
  ReliableLinkState sender = reliable_link_state_new(2, 1, 64, 7);
  sender.start_numbering_at(0x7FFF'FFFEu);
  Session s;
  s.s.next_block = 0x7FFF'FFFEu;
  std::uint32_t n = 0;
  std::vector<Datagrams> blocks;
  while (blocks.size() < 4) {
    Datagrams d = rs_push_item(sender, item(n++));
    if (!d.empty()) blocks.push_back(std::move(d));
  }
  // The newest block comes first and shard 0 is left out throughout, so each block needs its
  // parity and nothing is delivered until the oldest one decodes.
  for (int b : {3, 2, 1, 0}) {
    for (std::size_t i = 1; i < 3; ++i) s.give(blocks[b][i]);
  }
  EXPECT_EQ(s.delivered_blocks(),
            (std::vector<std::uint64_t>{0x7FFF'FFFEu, 0x7FFF'FFFFu, 0x8000'0000u, 0x8000'0001u}));
  EXPECT_EQ(s.s.ack_wire(), 2u);
  EXPECT_EQ(rs_feedback_summary(s.s).ack, 2u);
}

// Each block gets 30 of the 31 shards it needs, so none decodes and none is freed. The 256 blocks
// all fit the window, which leaves the byte limit as the only bound at work: about 15 MB is
// offered, and some of it must be refused.
TEST(BlockReceiver, ASenderThatNeverFinishesABlockHoldsBoundedMemory) {
  ReliableLinkState sender = reliable_link_state_new(31, 1, 2000, 7);
  Session s;
  for (int b = 0; b < 256; ++b) {
    for (int i = 0; i < 30; ++i) rs_push_item(sender, Bytes(2000, 1));
    const Datagrams d = rs_push_item(sender, Bytes(2000, 1));
    for (std::size_t i = 1; i < 31; ++i) s.give(d[i]);  // shard 0 and the parity never come
  }
  EXPECT_LE(s.s.stored_bytes, s.s.max_stored);
  EXPECT_GT(s.s.refused, 0u);
}

TEST(BlockReceiver, AStoreFullOfLaterBlocksStillTakesTheNextOne) {
  Blocks b(2, 1, 6);
  Session s;
  // Six shard bodies, or two blocks of 2 + 1. Blocks 1 and 2 fill the store and 3 to 5 are
  // refused, which is why the first delivery stops at block 2.
  s.s.max_stored = 6 * (b.blocks[0][0].size() - kShardHeaderBytes);  // two blocks
  for (int n = 1; n < 6; ++n) {
    for (const Datagram& d : b.blocks[n]) s.give(d);
  }
  ASSERT_GT(s.s.refused, 0u);
  // Block 0, the one delivery waits on, comes last: it goes through, and
  // what it held back follows as far as the store kept it.
  for (const Datagram& d : b.blocks[0]) s.give(d);
  EXPECT_EQ(s.delivered_blocks(), (std::vector<std::uint64_t>{0, 1, 2}));
  // The refused blocks come again (resent on request) and are taken now.
  for (int n = 3; n < 6; ++n) {
    for (const Datagram& d : b.blocks[n]) s.give(as_resend(d));
  }
  EXPECT_EQ(s.delivered_blocks(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

// Both seeds are fixed, so a failure comes back at the same step, and the message gives that step.
TEST(BlockReceiver, HostileShardsAndFramesKeepEveryBound) {
  quenlor::testing::BlockInputs inputs(5);
  quenlor::testing::BlockReceiverUnderFire receiver;
  std::mt19937_64 draws(5);
  for (int i = 0; i < 200'000; ++i) ASSERT_TRUE(receiver.feed(inputs.next(), draws())) << i;
}

// 100,000 bytes in the first 100 ms make 1e6 bytes per second, and the starting variance is the
// square of 15 percent of that, 150,000 squared. The forecast is in kbit/s and lies well below the
// estimate's 8,000.
TEST(BlockFeedback, CapacityEstimateAndItsLowerForecast) {
  RsSession s = rs_session_new(0);
  s.bytes_since_sample = 100'000;
  const auto frame = control_frame_decode(rs_feedback_frame(s, {}, 100 * kMs));
  EXPECT_DOUBLE_EQ(s.capacity_est, 1e6);
  EXPECT_DOUBLE_EQ(s.capacity_var, 2.25e10);
  EXPECT_EQ(frame->forecast_kbps, 4163u);
  s.bytes_since_sample = 500;
  // Too soon for a new sample: the bytes stay counted for the next one and the sample time does
  // not move, but the frame still counts as a tick.
  rs_feedback_frame(s, {}, 130 * kMs);  // 30 ms later: no sample
  EXPECT_EQ(s.bytes_since_sample, 500u);
  EXPECT_EQ(s.sample_time_ns, 100 * kMs);
  EXPECT_EQ(s.ticks_sent, 2u);

  // Intervals of 0 and then 10,000 bytes start no estimate, and the frame then leaves the forecast
  // out instead of sending a zero.
  RsSession none = rs_session_new(0);
  for (int i = 1; i < 5; ++i) {
    none.bytes_since_sample = i == 1 ? 0 : 10'000;
    EXPECT_FALSE(control_frame_decode(rs_feedback_frame(none, {}, i * 100 * kMs))->forecast_kbps);
  }
  EXPECT_EQ(none.capacity_est, 0.0);
}

// Comparing the whole decoded frame also proves that no other field was set. The frame counts
// itself, hence one sent, and no control frame has come in yet.
TEST(BlockFeedback, TheFrameCarriesItsTagsAndNoOthers) {
  RsSession s = rs_session_new(0);
  rs_session_reset(s, 9);
  s.mtu = 1500;
  const auto f = control_frame_decode(rs_feedback_frame(s, {{4, 10, 20, 2, 3}, NakField{4, 5}}, kMs));
  ASSERT_TRUE(f);
  ControlFrame want;
  want.acked_through = 4;
  want.nak = NakField{4, 5};
  want.loss_report = LossReport{10, 20, 2, 3};
  want.frame_counts = FrameCounts{1, 0};
  want.mtu = 1500;
  want.stream_id = 9;
  EXPECT_EQ(*f, want);
  // The period goes out in tenths, 2.04 as 20. The last byte is the beat's second value held to at
  // most 1 and scaled to 255, so 1.3 gives 255 and 0.5 gives 127. The separate argument is in
  // tenths as well, 0.96 as 10, and 0 when absent.
  EXPECT_EQ(periodicity_field(Beat{2.04, 1.3}, 0.96), (PeriodicityField{20, 10, 255}));
  EXPECT_EQ(periodicity_field(Beat{4.0, 0.5}, std::nullopt), (PeriodicityField{40, 0, 127}));
  EXPECT_FALSE(periodicity_field(std::nullopt, 1.0));
}

namespace {

// Feeds probe frames: pair (0, 1) `pair_gap` µs apart, then a train of 12
// probes (16..27) `train_gap` µs apart.
RsSession probed(double pair_gap, double train_gap) {
  RsSession s = rs_session_new(0);
  auto probe = [&](std::uint8_t index, double at_us) {
    ControlFrame f;
    f.train_probes.push_back({3, index, 0});
    rs_session_control(s, control_frame_encode(f), static_cast<std::uint64_t>(at_us * 1000));
  };
  probe(0, 1000);
  probe(1, 1000 + pair_gap);
  for (int i = 0; i < 12; ++i) probe(static_cast<std::uint8_t>(16 + i), 5000 + i * train_gap);
  return s;
}

}  // namespace

// A pair 100 µs apart gives 112,000 kbit/s, which is 1,400 bytes per gap. The available rate falls
// as the train spreads beyond the pair's gap: at 150 µs, half as much again, half the capacity is
// left; at 200 µs nothing is. A train closer than the pair is held to the capacity.
TEST(BlockFeedback, PairsGiveTheCapacityAndTheTrainTheAvailableRate) {
  struct Case {
    double train_gap;
    std::uint64_t capacity, available;
  };
  for (const Case c : {Case{150, 112'000, 56'000}, Case{100, 112'000, 112'000}, Case{50, 112'000, 112'000},
                       Case{200, 112'000, 0}}) {
    const RsSession s = probed(100, c.train_gap);
    EXPECT_EQ(s.capacity_kbps, c.capacity) << c.train_gap;
    EXPECT_EQ(s.available_kbps, c.available) << c.train_gap;
  }
  EXPECT_EQ(probed(0.5, 100).capacity_kbps, 0u);  // a dispersion of 0.5 µs is not kept
  RsSession s = rs_session_new(0);
  ControlFrame odd;
  odd.train_probes.push_back({1, 3, 0});  // its opener never came
  rs_session_control(s, control_frame_encode(odd), kMs);
  EXPECT_TRUE(s.pairs.dispersions_us.empty());
}

// The sender's count of decoded frames is cumulative, so each report is judged by its growth.
// First 7 of 10 arrived, a loss of 0.3, and the interval drops to a quarter of a millisecond. Then
// 16 - 7 = 9 of 10 arrived, a loss of 0.1, and it returns to one millisecond. Five frames are too
// few to judge, so the 1 of 5 in the last report changes nothing.
TEST(BlockFeedback, LostFeedbackShortensTheTickInterval) {
  RsSession s = rs_session_new(0);
  auto report = [&](std::uint32_t ticks, std::uint32_t decoded) {
    for (std::uint32_t i = 0; i < ticks; ++i) rs_feedback_frame(s, {}, kMs);
    ControlFrame f;
    f.frame_counts = FrameCounts{1, decoded};
    rs_session_control(s, control_frame_encode(f), kMs);
  };
  report(10, 7);
  EXPECT_EQ(s.tick_interval_ns, 250'000u);
  EXPECT_FLOAT_EQ(s.feedback_loss_share, 0.3f);
  report(10, 16);
  EXPECT_EQ(s.tick_interval_ns, 1'000'000u);
  report(5, 17);
  EXPECT_EQ(s.tick_interval_ns, 1'000'000u);
  EXPECT_FLOAT_EQ(s.feedback_loss_share, 0.1f);  // unchanged by five
  EXPECT_EQ(s.control_received, 3u);
}

// Frames leave every 1,000 µs and each arrives 500 µs after its send time, so the lowest delay is
// 500 and the trend sees ten samples of equal delay. Send times are in µs and arrival times in ns,
// hence the final factor of 1,000.
TEST(BlockFeedback, SendTimesFeedTheTimingEstimators) {
  RsSession s = rs_session_new(0);
  for (int i = 0; i < 10; ++i) {
    ControlFrame f;
    f.send_time = SendTime{static_cast<std::uint64_t>(i) * 1000, 0};
    rs_session_control(s, control_frame_encode(f), (static_cast<std::uint64_t>(i) * 1000 + 500) * 1000);
  }
  EXPECT_EQ(s.timing_state.trend_samples.size(), 10u);
  EXPECT_EQ(s.loss_kind_delays.base_min, 500.0);
  EXPECT_EQ(rs_feedback_summary(s).trend, 1);
  Bytes junk{4, 1, 200};  // decodes, with nothing in it
  rs_session_control(s, junk, 0);
  Bytes other{5, 1};
  rs_session_control(s, other, 0);  // not a control frame: counts nowhere
  EXPECT_EQ(s.control_received, 11u);
}

// ---- end to end, without sockets: a million items through loss ----------------------------

namespace {

// Bernoulli loss, or a two-state burst channel, drawn from a seed.
struct Channel {
  std::mt19937_64 rng;
  double loss, enter, leave;  // enter = 0: Bernoulli
  bool bad = false;
  // In burst mode the state moves first and the loss is drawn in the new state, so one datagram
  // can both open a burst and be lost in it. The bad state loses half. With enter 0.01 and leave
  // 0.2 the channel is bad about 4.8 percent of the time, for an overall loss near 3.3 percent.
  bool pass() {
    std::uniform_real_distribution<double> u(0, 1);
    if (enter == 0) return u(rng) >= loss;
    if (bad && u(rng) < leave) bad = false;
    else if (!bad && u(rng) < enter) bad = true;
    return bad ? u(rng) >= 0.5 : u(rng) >= loss;
  }
};

// Sender, wire and receiver share one simulated clock and no sockets. Each step may push an item,
// moves up to four datagrams through the forward channel and checks what came out; once a
// millisecond the feedback runs back. The channels are taken by value, so a run leaves the
// caller's generators untouched.
std::uint64_t run_million(Channel forward, Channel backward) {
  constexpr std::uint32_t kItems = 1'000'000;
  ReliableLinkState sender = reliable_link_state_new(8, 2, 8, 7);
  RsSession s = rs_session_new(0);
  rs_session_reset(s, 7);
  std::deque<Datagram> wire;
  std::vector<DeliveredBlock> out;
  std::uint32_t next_expected = 0, sent = 0;
  std::uint64_t now = 0, ticks = 0, resent = 0;
  std::vector<std::uint8_t> payload(4);
  // The receiver's feedback: acknowledgement, loss and NAKs, each frame
  // through the backward channel, served by the sender.
  auto feedback = [&] {
    ++ticks;
    const FeedbackSummary summary = rs_feedback_summary(s);
    auto serve = [&](const std::optional<NakField>& nak) {
      // One draw covers the whole frame, so a lost frame loses its acknowledgement, loss report
      // and NAK together. The next tick makes up for it, since the summary is built afresh each
      // time.
      if (!backward.pass()) return;
      NakRequest req{summary.ack, std::nullopt, 0};
      if (nak) req.nak = nak->block, req.shard_mask = nak->shard_mask;
      for (Datagram& d : rs_serve_nak(sender, req)) {
        ++resent;
        wire.push_back(std::move(d));
      }
      // Later blocks are sent with parity to suit the reported loss. With k = 8, the 24 makes 32,
      // the most shards a receiver accepts in a block.
      sender.r = parity_for_loss(8, static_cast<float>(summary.loss) / 255.0f, 2, 0, 24);
    };
    serve(std::nullopt);
    for (const MissingShards& m : rs_missing_list(s, 64, s.next_block > s.highest_seen)) {
      auto t = s.nak_times.find(m.block);
      // A block is asked for again only after 12 ms, which gives the resend time to arrive. The
      // time is noted before the frame meets the channel, so a lost NAK waits just as long.
      if (m.mask == 0 || (t != s.nak_times.end() && now - t->second < 12 * kMs)) continue;
      s.nak_times[m.block] = now;
      serve(NakField{m.block, m.mask});
    }
  };
  while (next_expected < kItems) {
    now += 20'000;  // 20 µs a step
    // 256 blocks is also the receiver's window; running further ahead would send shards that it
    // drops. Acknowledgements bring the number down again.
    if (sent < kItems && sender.blocks_in_flight() < 256) {
      std::memcpy(payload.data(), &sent, 4);
      ++sent;
      for (Datagram& d : rs_push_item(sender, payload)) wire.push_back(std::move(d));
      // A million items are exactly 125,000 blocks of 8, so the last push already completes a
      // block; the flush is there for a count that k does not divide.
      if (sent == kItems) {
        for (Datagram& d : rs_flush(sender)) wire.push_back(std::move(d));
      }
    }
    // Four a step keeps up even with the largest blocks, 32 datagrams for every 8 items.
    for (int i = 0; i < 4 && !wire.empty(); ++i) {
      Datagram d = std::move(wire.front());
      wire.pop_front();
      if (forward.pass()) rs_receive_datagram(s, d, now, out);
    }
    for (const DeliveredBlock& b : out) {
      EXPECT_FALSE(b.given_up);
      for (auto it : b.items()) {
        std::uint32_t v;
        std::memcpy(&v, it.data(), 4);
        // One comparison catches a lost, repeated or swapped item, since each makes v differ from
        // the count. The run stops at the first one, as every later item would fail too.
        if (v != next_expected) {
          ADD_FAILURE() << "item " << v << " where " << next_expected << " was due";
          return ticks;
        }
        ++next_expected;
      }
    }
    out.clear();
    // This works because a millisecond is a whole number of steps, 50 of 20 µs.
    if (now % kMs == 0) feedback();
    // Fifty minutes of simulated time, where pushing the items takes 20 seconds at the least.
    // Without this limit a block that never got repaired would keep the loop running for good.
    if (now > 3'000'000 * kMs) {
      ADD_FAILURE() << "stalled at item " << next_expected;
      break;
    }
  }
  EXPECT_EQ(next_expected, kItems);
  EXPECT_GT(resent, 0u);  // the loss was real: some blocks needed repair
  return resent;
}

}  // namespace

TEST(BlockCodeEndToEnd, AMillionItemsArriveOnceAndInOrderThroughLoss) {
  struct Case {
    const char* name;
    Channel forward, backward;
  };
  // The channel values are loss, enter and leave. Each channel has its own fixed seed, so losses
  // in the two directions are drawn separately and a run can be repeated exactly.
  const Case cases[] = {
      {"bernoulli 5%", {std::mt19937_64(1), 0.05, 0, 0}, {std::mt19937_64(2), 0.05, 0, 0}},
      {"bernoulli 10%", {std::mt19937_64(3), 0.10, 0, 0}, {std::mt19937_64(4), 0.10, 0, 0}},
      {"burst", {std::mt19937_64(5), 0.01, 0.01, 0.2}, {std::mt19937_64(6), 0.01, 0.01, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_million(c.forward, c.backward);
  }
}
