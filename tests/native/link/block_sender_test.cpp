// The block code's sending half: block layout, release and repair, numbering
// across 2^31, the redundancy policy and the delivery filters.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "link/link_support.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/udp_bridge.hpp"

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;
using quenlor::testing::CapturedLines;

namespace {

// value() throws on a datagram that does not parse, so a malformed shard fails the test instead of
// being compared as a default header.
ShardHeader header_of(const Datagram& d) { return parse_shard_header(d).value(); }

// Byte i is seed + 7i modulo 256, so item(5, 1) is 1, 8, 15, 22, 29. Shards built from different
// seeds or lengths can then be told apart, and item(0, x) is the empty item.
Bytes item(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Pushes whole blocks of one-byte items.
void push_blocks(ReliableLinkState& s, std::size_t blocks) {
  // Every k items complete a block, so nothing is left partly filled if the state had no partial
  // block before. The datagrams are dropped here: the tests get shards back from the held blocks
  // by a NAK or a resend.
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < s.k; ++i) rs_push_item(s, item(1, static_cast<std::uint8_t>(b)));
  }
}

// An acknowledgement names the first block still wanted, not the last one received: ack(5) covers
// blocks 0 to 4.
NakRequest ack(std::uint32_t a) { return {a, std::nullopt, 0}; }
// Bit j of the mask asks for shard j of block b, with data shards first and parity from bit k up.
NakRequest nak(std::uint32_t b, std::uint32_t mask) { return {std::nullopt, b, mask}; }

}  // namespace

// An empty item still costs its two-byte length prefix, which leaves 13 of the 15 bytes for the
// shard header.
TEST(BlockSender, OneEmptyItemWithOneParityMakesTwoFifteenByteDatagrams) {
  ReliableLinkState s = reliable_link_state_new(1, 1, 100);
  const Datagrams out = rs_push_item(s, {});
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].size(), 15u);
    const ShardHeader h = header_of(out[i]);
    // With k = 1 the index and the flags happen to agree: shard 0 is data with flags 0, shard 1 is
    // parity with flag bit 1.
    EXPECT_EQ(h, (ShardHeader{0, static_cast<std::uint8_t>(i), 1, 1, static_cast<std::uint8_t>(i), s.stream_id}));
  }
  EXPECT_EQ(s.stream_id & 1, 1u);
  EXPECT_EQ(s.next_block, 1u);
  // Sending does not release a block; it stays held for repair until an acknowledgement covers it.
  EXPECT_EQ(s.held_count(), 1u);
}

TEST(BlockSender, StreamIdsAreOddAndDrawnAtRandom) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t id = reliable_link_state_new(8, 2, 64).stream_id;
    EXPECT_EQ(id & 1, 1u);
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 60u);  // a clock-and-pid mix would repeat within one process
}

TEST(BlockSender, FlushPadsAPartialBlockAndParityRebuildsIt) {
  ReliableLinkState s = reliable_link_state_new(4, 2, 100);
  const std::vector<Bytes> items{item(5, 1), item(0, 2), item(9, 3)};
  // Three items do not fill a block of four, so each push returns nothing and the items wait for
  // the flush.
  for (const Bytes& it : items) EXPECT_TRUE(rs_push_item(s, it).empty());
  const Datagrams out = rs_flush(s);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(s.next_block, 1u);
  // With no item waiting, a flush must not produce a block made only of padding.
  EXPECT_TRUE(rs_flush(s).empty());
  const std::size_t len = 11;  // the longest item buffer: 2 + 9
  for (const Datagram& d : out) EXPECT_EQ(d.size(), kShardHeaderBytes + len);
  // The padding shard is all zeros: an item of length 0.
  EXPECT_EQ(Bytes(out[3].begin() + kShardHeaderBytes, out[3].end()), Bytes(len, 0));
  // Lose two data shards; the parity rebuilds them.
  std::vector<std::optional<Bytes>> shards;
  for (const Datagram& d : out) shards.emplace_back(Bytes(d.begin() + kShardHeaderBytes, d.end()));
  const Bytes first = *shards[0], third = *shards[2];
  shards[0].reset();
  shards[2].reset();
  // Two shards lost is the most that r = 2 can repair: any four of the six are enough. The decoder
  // fills the empty slots in place, so the copies in first and third had to be taken before the
  // reset.
  ASSERT_TRUE(CauchyCodec::create(4, 2)->decode(shards).has_value());
  EXPECT_EQ(*shards[0], first);
  EXPECT_EQ(*shards[2], third);
  // The prefix is stored low byte first, so a five-byte item starts with 5. It is what lets a
  // reader cut the zero padding off again.
  EXPECT_EQ((*shards[0])[0], 5);  // the u16 length prefix
}

TEST(BlockSender, WithoutParityABlockIsItsDataShards) {
  ReliableLinkState s = reliable_link_state_new(3, 0, 10);
  push_blocks(s, 1);
  EXPECT_EQ(s.held.begin()->second.r, 0);
  EXPECT_TRUE(rs_serve_nak(s, nak(0, 0b1000)).empty());  // index 3 does not exist
  EXPECT_EQ(rs_serve_nak(s, nak(0, 0b0101)).size(), 2u);
}

TEST(BlockSender, AnAcknowledgementReleasesTheBlocksBelowIt) {
  ReliableLinkState s = reliable_link_state_new(2, 1, 10);
  push_blocks(s, 8);
  // Blocks 0 to 7 were sent; 0 to 4 go, and 5, 6 and 7 stay.
  rs_serve_nak(s, ack(5));
  EXPECT_EQ(s.held_count(), 3u);
  EXPECT_EQ(s.held.begin()->first, 5u);
  EXPECT_EQ(s.acked_through, 5u);
  rs_serve_nak(s, ack(3));  // older: no change
  EXPECT_EQ(s.acked_through, 5u);
  EXPECT_EQ(s.held_count(), 3u);
}

TEST(BlockSender, AnAcknowledgementPastEveryBlockSentReleasesNothing) {
  ReliableLinkState s = reliable_link_state_new(2, 1, 10);
  push_blocks(s, 4);
  // Next block is 4, so 5 is the nearest impossible value. The others lie further round the number
  // circle, and the last also has bit 31 set. Believing one of them would drop blocks the reader
  // may still need.
  for (std::uint32_t wild : {5u, 1000u, 0x3FFF'FFFFu, 0x7FFF'FFFFu, 0xFFFF'FFFFu}) {
    rs_serve_nak(s, ack(wild));
    EXPECT_EQ(s.held_count(), 4u) << wild;
  }
  rs_serve_nak(s, ack(4));  // every block sent
  EXPECT_EQ(s.held_count(), 0u);
}

TEST(BlockSender, NakAnswersTheAskedShardsWithTheResendFlag) {
  ReliableLinkState s = reliable_link_state_new(4, 2, 10);
  push_blocks(s, 2);
  // Bits 0, 4 and 5 ask for one data shard and both parity shards.
  const Datagrams out = rs_serve_nak(s, nak(1, 0b110001u | 0xFFFF'FFC0u));  // bits above k + r ignored
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(header_of(out[0]).index, 0);
  EXPECT_EQ(header_of(out[0]).flags, 4);
  EXPECT_EQ(header_of(out[1]).index, 4);
  // The resend flag 4 is added to the parity flag 1; it does not replace it.
  EXPECT_EQ(header_of(out[1]).flags, 5);
  EXPECT_EQ(header_of(out[2]).block, 1u);
  EXPECT_TRUE(rs_serve_nak(s, nak(1, 0)).empty());
}

// A request for a block the reader has since acknowledged is late, which
// reordering makes common: the first is said, the rest only counted. A block
// above anything produced is said once per block in a row.
TEST(BlockSender, UnservableNaksAreSaidOnceStaleOnesThenOnlyCounted) {
  CapturedLines lines;
  ReliableLinkState s = reliable_link_state_new(2, 1, 10);
  push_blocks(s, 6);
  rs_serve_nak(s, ack(4));
  // All six blocks lie below the acknowledged 4, so each one counts, but only the first request,
  // for block 3, prints a line.
  for (const std::uint32_t b : {3u, 3u, 1u, 3u, 0u, 2u}) EXPECT_TRUE(rs_serve_nak(s, nak(b, 1)).empty());
  EXPECT_EQ(s.stale_naks, 6u);
  EXPECT_TRUE(rs_serve_nak(s, nak(6, 1)).empty());  // next_block: nothing printed
  // The repeated 7 prints once and 9 prints again, which with the stale line makes the three lines
  // expected below.
  for (const std::uint32_t b : {7u, 7u, 9u}) EXPECT_TRUE(rs_serve_nak(s, nak(b, 1)).empty());
  EXPECT_FALSE(rs_serve_nak(s, nak(4, 1)).empty());  // held: served, nothing printed
  EXPECT_EQ(s.stale_naks, 6u);
  const auto got = lines.lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            "quenlor: NAK for block 3 cannot be served - it was sent and is no longer held (acked through 4, 2 "
            "pending, next block 6)\n");
  EXPECT_EQ(got[1], "quenlor: NAK for block 7 is above anything produced (acked through 4, 2 pending, next block 6)\n");
  EXPECT_EQ(got[2], "quenlor: NAK for block 9 is above anything produced (acked through 4, 2 pending, next block 6)\n");
}

TEST(BlockSender, ResendsCarryDataShardsOnly) {
  ReliableLinkState s = reliable_link_state_new(3, 2, 10);
  push_blocks(s, 3);
  const Datagrams one = rs_resend_block(s, 1);
  ASSERT_EQ(one.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(header_of(one[i]).index, i);
    EXPECT_EQ(header_of(one[i]).flags, 4);
    EXPECT_EQ(header_of(one[i]).block, 1u);
  }
  EXPECT_TRUE(rs_resend_block(s, 3).empty());
  // Three data shards from each of three blocks, oldest block first; the six parity shards are
  // left out.
  const Datagrams all = rs_resend_all(s);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(header_of(all[0]).block, 0u);
  EXPECT_EQ(header_of(all[8]).block, 2u);
}

// Block numbers never take bit 31 (the outer level's mark): they wrap to 0
// and everything keeps working across the wrap.
TEST(BlockSender, NumbersWrapBelowTheOuterMark) {
  ReliableLinkState s = reliable_link_state_new(2, 1, 10);
  // Starting two below 2^31 puts the wrap in the middle of the four blocks pushed next.
  s.start_numbering_at(0x7FFF'FFFEu);
  std::vector<std::uint32_t> numbers;
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 2; ++i) {
      for (const Datagram& d : rs_push_item(s, item(1, 1))) {
        const ShardHeader h = header_of(d);
        EXPECT_FALSE(h.flags & kShardOuter);
        EXPECT_EQ(h.block & kOuterLevelMark, 0u);
        if (h.index == 0) numbers.push_back(h.block);
      }
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0x7FFF'FFFEu, 0x7FFF'FFFFu, 0, 1}));
  EXPECT_EQ(s.next_block, 2u);
  // The distance is taken modulo 2^31: from 2^31 - 2 up to 2 is four blocks, although next_block
  // is now the smaller number.
  EXPECT_EQ(s.blocks_in_flight(), 4u);
  EXPECT_EQ(rs_serve_nak(s, nak(0x7FFF'FFFFu, 1)).size(), 1u);
  EXPECT_EQ(rs_serve_nak(s, nak(1, 1)).size(), 1u);
  rs_serve_nak(s, ack(1));  // releases 2^31 - 2, 2^31 - 1 and 0
  EXPECT_EQ(s.held_count(), 1u);
  EXPECT_EQ(s.blocks_in_flight(), 1u);
  EXPECT_EQ(rs_resend_all(s).size(), 2u);
  EXPECT_EQ(header_of(rs_resend_all(s)[0]).block, 1u);
  // 2^31 - 1 is the larger number but lies two blocks behind 1 on the circle, so a plain
  // comparison would wrongly take it as progress.
  rs_serve_nak(s, ack(0x7FFF'FFFFu));  // stale: no change
  EXPECT_EQ(s.held_count(), 1u);
  rs_serve_nak(s, ack(2));
  EXPECT_EQ(s.held_count(), 0u);
}

TEST(RedundancyPolicy, RaisesAtOnceAndLowersAfterARun) {
  ImmediateUpConservativeDown p;
  EXPECT_EQ(p.name(), "immediate-up-conservative-down");
  const RedundancyInputs high{.loss = 0.3f, .jitter_share = 4.0f / 16.0f};  // (2, 4, 4): parity 3 wanted below
  const RedundancyInputs medium{.loss = 0.05f};                             // (1, 2, 1)
  const RedundancyInputs calm{};                                            // (0, 0, 1)
  EXPECT_EQ(redundancy_levels(high), (RedundancyLevels{2, 4, 4}));
  EXPECT_EQ(p.decide(high), (RedundancyLevels{2, 4, 4}));
  // Leaving mode 2 takes eight lower answers in a row: seven change nothing, and the eighth moves
  // all three levels at once.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p.decide(medium), (RedundancyLevels{2, 4, 4})) << i;
  EXPECT_EQ(p.decide(medium), (RedundancyLevels{1, 2, 1}));
  // Leaving mode 1 takes a longer run of 32.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(p.decide(calm), (RedundancyLevels{1, 2, 1})) << i;
  EXPECT_EQ(p.decide(calm), (RedundancyLevels{0, 0, 1}));
  // A higher answer, or one equal to the kept levels, restarts the count.
  ImmediateUpConservativeDown q;
  for (int i = 0; i < 7; ++i) q.decide(calm);
  q.decide(medium);  // equal to (1, 2, 1)
  // Had the seven earlier calm answers still counted, the drop would come at the 25th of these
  // instead of the 32nd.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(q.decide(calm), (RedundancyLevels{1, 2, 1}));
  EXPECT_EQ(q.decide(calm).mode, 0);
}

TEST(RedundancyPolicy, TheWorkedThreeTwoFourAnswer) {
  ImmediateUpConservativeDown p;
  // loss 0.2 -> s 0.2 -> u 2 -> parity 3; jitter 4/16 -> depth 4.
  const RedundancyInputs in{.loss = 0.2f, .jitter_share = 0.25f};
  EXPECT_EQ(p.decide(in), (RedundancyLevels{2, 3, 4}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p.decide({.loss = 0.05f}), (RedundancyLevels{2, 3, 4}));
  EXPECT_EQ(p.decide({.loss = 0.05f}), (RedundancyLevels{1, 2, 1}));
}

TEST(RedundancyPolicy, RawLevels) {
  struct Case {
    RedundancyInputs in;
    RedundancyLevels want;
  };
  // The levels are mode, parity and interleave depth, computed here without any history. Depth
  // follows the jitter share times 16, so 0.1 gives 2 and 1.0 gives 16, and it stays at 1 without
  // jitter. A NaN loss must still give usable levels.
  const Case cases[] = {
      {{.loss = 0.05f}, {1, 2, 1}},
      {{.loss = 0.05f, .jitter_share = 0.1f}, {2, 2, 2}},
      {{.loss = 1.0f}, {1, 6, 1}},
      {{}, {0, 0, 1}},
      {{.delay_trend = 0.1f}, {1, 2, 1}},                         // 0.05 for rising delay
      {{.delay_trend = 0.1f, .queue_delay_ms = 30.0f}, {1, 1, 1}},  // not when the queue explains it
      {{.rate_shortfall = 3}, {1, 2, 1}},
      {{.loss = 0.5f, .congestion_share = 1.0f}, {1, 6, 1}},
      {{.jitter_share = 1.0f}, {2, 1, 16}},
      {{.loss = std::numeric_limits<float>::quiet_NaN()}, {1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(redundancy_levels(c.in), c.want) << c.in.loss << " " << c.in.jitter_share;
}

// The loss is raised by a fifth and capped at 0.95 to give p, then parity is k * p / (1 - p)
// rounded up. For loss 0.25 that is 8 * 0.3 / 0.7 = 3.43, so 4. The third argument is a floor and
// the last a ceiling.
TEST(RedundancyPolicy, ParityForLoss) {
  EXPECT_EQ(parity_for_loss(8, 0.0f, 2, 0, 24), 2u);
  EXPECT_EQ(parity_for_loss(8, 0.1f, 2, 0, 24), 2u);   // p 0.12: ceil(1.09) = 2
  EXPECT_EQ(parity_for_loss(8, 0.25f, 2, 0, 24), 4u);  // p 0.3: ceil(3.43)
  EXPECT_EQ(parity_for_loss(8, 1.0f, 6, 0, 24), 24u);  // p 0.95: 152, cut to r_max
  EXPECT_EQ(parity_for_loss(8, 0.0f, 0, 0, 24), 0u);
}

TEST(DeliveryFilters, RateFromSamplesAtLeastTwentyMillisecondsApart) {
  DeliveryFilters f = delivery_filters_new(1000);
  rs_delivery_sample(f, 10, 0, 0, 0);
  // A rate needs two samples to take a difference between, so the first one only sets the starting
  // point.
  EXPECT_FALSE(f.max_rate());
  rs_delivery_sample(f, 20, 100'000, 0, 50'000);
  // Ten more acknowledged at 1000 each over 0.1 s gives 100,000 per second.
  EXPECT_EQ(f.max_rate(), 100'000u);
  rs_delivery_sample(f, 30, 110'000, 0, 60'000);  // 10 ms later: ignored
  ASSERT_TRUE(f.last_sample);
  EXPECT_EQ(f.last_sample->acked, 20u);
  rs_delivery_sample(f, 20, 500'000, 0, 60'000);  // no progress: ignored at any spacing
  EXPECT_EQ(f.last_sample->acked, 20u);

  DeliveryFilters g = delivery_filters_new(1000);
  rs_delivery_sample(g, 10, 0, 50'000, 0);
  // A round trip of 0 means none was measured: it must not become the minimum or pull the smoothed
  // value down, as the checks below show.
  rs_delivery_sample(g, 20, 100'000, 0, 50'000);
  rs_delivery_sample(g, 30, 130'000, 0, 60'000);  // 30 ms later with a 50 ms minimum: ignored
  EXPECT_EQ(g.last_sample->acked, 20u);
  EXPECT_EQ(g.min_rtt_us(), 50'000u);
  EXPECT_EQ(g.srtt_us, 50'000u);
  EXPECT_EQ(g.rate_window_us, 500'000u);
}

TEST(DeliveryFilters, RunningExtremesForgetOldSamples) {
  DeliveryFilters f = delivery_filters_new(1);
  rs_delivery_sample(f, 1, 0, 9'000, 0);
  rs_delivery_sample(f, 2, 1'000, 12'000, 0);
  EXPECT_EQ(f.min_rtt_us(), 9'000u);
  // The 9 ms sample, taken at time 0, is now just over ten seconds old, while the first 12 ms one
  // is still just under.
  rs_delivery_sample(f, 3, 10'000'001, 12'000, 0);  // the 9 ms sample is now too old
  EXPECT_EQ(f.min_rtt_us(), 12'000u);
  // Each step adds an eighth of the new value and takes off an eighth of the old, both cut to
  // whole microseconds: 9000, then 9375, then 9704. Combining the two divisions could round
  // differently.
  EXPECT_EQ(f.srtt_us, 9'000u + 12'000u / 8 - 9'000u / 8 + 12'000u / 8 - (9'000u + 12'000u / 8 - 9'000u / 8) / 8);
  EXPECT_EQ(f.rtt_count, 3u);
}

TEST(Interleave, ShardJOfEveryBlockInTurnAndLongerBlocksGoOn) {
  std::vector<Datagrams> blocks{{{1}, {2}}, {{3}, {4}, {5}}, {{6}}};
  // The rounds are 1 3 6, then 2 4, then 5: a block that has run out is skipped, so unequal
  // lengths lose no shard.
  EXPECT_EQ(interleave_blocks(blocks), (Datagrams{{1}, {3}, {6}, {2}, {4}, {5}}));
  // The call consumes its argument, so a caller must not expect to read the blocks afterwards.
  EXPECT_TRUE(blocks.empty());
}
