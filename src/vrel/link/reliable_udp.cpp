/*
 * Packs items into blocks of k data shards, adds r parity shards and answers finished datagrams.
 * Items gather in `pending` until rs_push_item has k of them or rs_flush closes the block early;
 * both go through encode_block, which numbers the block and moves it into `held`. From there
 * rs_serve_nak and the resend functions read shards back, and rs_serve_nak also releases what an
 * acknowledgement covers. Wire numbers become 64-bit counts before a lookup in `held`. The last
 * functions stand apart from that state: they turn path measurements into protection levels and a
 * loss share into a parity count.
 */
#include "vrel/link/reliable_udp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vrel/base/little_endian.hpp"
#include "vrel/base/random_draw.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/link_env.hpp"

namespace quenlor {

// ---- the type-1 datagram --------------------------------------------------------------------

void write_shard_datagram(Datagram& out, const ShardHeader& h, std::span<const std::uint8_t> shard) {
  out.resize(kShardHeaderBytes + shard.size());
  std::uint8_t* p = out.data();
  p[0] = kBlockShardType;
  store_le<std::uint32_t>(p + 1, h.block);
  p[5] = h.index;
  p[6] = h.k;
  p[7] = h.r;
  // The parity bit comes from the index alone, whatever the caller passed: with k = 4, a resend
  // (flags 4) of shard 4 goes out as 5, and one of shard 3 as 4.
  p[8] = static_cast<std::uint8_t>((h.flags & ~kShardParity) | (h.index >= h.k ? kShardParity : 0));
  store_le<std::uint32_t>(p + 9, h.stream_id);
  if (!shard.empty()) std::memcpy(p + kShardHeaderBytes, shard.data(), shard.size());
}

std::optional<ShardHeader> parse_shard_header(std::span<const std::uint8_t> d) noexcept {
  // The length test comes first, so an empty or short datagram is dropped before its type byte is
  // read.
  if (d.size() < kShardHeaderBytes || d[0] != kBlockShardType) return std::nullopt;
  return ShardHeader{load_le<std::uint32_t>(&d[1]), d[5], d[6], d[7], d[8], load_le<std::uint32_t>(&d[9])};
}

// ---- the sender's state ------------------------------------------------------------------

namespace {

// A codec for bounds this state keeps cannot fail; one that does breaks an
// invariant, and the process stops naming it.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "quenlor: block code invariant broken: %s\n", what);
  std::abort();
}

// The parity rows of one (k, r), built once per thread from the codec: a
// block's parity is then one matrix apply over its data shards.
struct ParityRows {
  std::size_t k = 0, r = 0;
  std::vector<std::uint8_t> coefficients;  // r rows of k
};

// The reference points into the thread's cache and holds only until the next call on that thread,
// which may erase an entry or reallocate the vector. Callers use it at once.
const ParityRows& parity_rows(std::size_t k, std::size_t r) {
  thread_local std::vector<ParityRows> cache;
  for (const ParityRows& p : cache) {
    if (p.k == k && p.r == r) return p;
  }
  auto codec = CauchyCodec::create(k, r);
  if (!codec) broken("valid k,r");
  ParityRows rows{k, r, std::vector<std::uint8_t>(k * r)};
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < k; ++j) rows.coefficients[i * k + j] = codec->entry(i, j);
  }
  // At 64 shapes the one built longest ago goes, however recently it was used.
  if (cache.size() >= 64) cache.erase(cache.begin());
  cache.push_back(std::move(rows));
  return cache.back();
}

// A datagram buffer from the state's spares, or a new one.
Datagram spare_datagram(ReliableLinkState& s) {
  if (s.spare_datagrams.empty()) return {};
  Datagram d = std::move(s.spare_datagrams.back());
  s.spare_datagrams.pop_back();
  return d;
}

// Turns the pending items, at most k, into one block. The shard length is the longest item with
// its length prefix: items of 5 and 9 bytes take 7 and 11, so each shard has 11 bytes. The floor
// of 2 leaves room for the prefix itself.
void encode_block(ReliableLinkState& s, Datagrams& out) {
  const std::size_t k = s.k;
  const std::size_t r = s.r;
  std::size_t len = 2;
  for (std::size_t i = 0, begin = 0; i < s.pending_ends.size(); begin = s.pending_ends[i++]) {
    len = std::max(len, s.pending_ends[i] - begin);
  }
  EncodedBlock block;
  if (!s.spare_shards.empty()) {
    block.shards = std::move(s.spare_shards.back());
    s.spare_shards.pop_back();
  }
  // A recycled buffer still holds an older block's bytes; assign overwrites all of them with
  // zeros, which the padding and the empty shards rely on.
  block.shards.assign((k + r) * len, 0);
  block.shard_len = len;
  block.k = static_cast<std::uint8_t>(k);
  block.r = static_cast<std::uint8_t>(r);
  // Data shards padded with zeros; missing ones stay all zero (empty items).
  for (std::size_t i = 0, begin = 0; i < s.pending_ends.size(); begin = s.pending_ends[i++]) {
    std::memcpy(&block.shards[i * len], &s.pending[begin], s.pending_ends[i] - begin);
  }
  if (r > 0) {
    const ParityRows& rows = parity_rows(k, r);
    std::array<const std::uint8_t*, kMaxBlockShards> in;
    std::array<std::uint8_t*, kMaxBlockShards> parity;
    for (std::size_t j = 0; j < k; ++j) in[j] = &block.shards[j * len];
    for (std::size_t i = 0; i < r; ++i) parity[i] = &block.shards[(k + i) * len];
    gf256_matrix_apply(rows.coefficients, std::span(in.data(), k), std::span(parity.data(), r), len);
  }
  // The count is taken and the wire number derived from it, so `next_block` wraps to 0 after 2^31
  // - 1 while `next_count` goes on.
  const std::uint64_t count = s.next_count++;
  const std::uint32_t b = block_wire_number(count);
  s.next_block = block_wire_number(s.next_count);
  out.reserve(out.size() + k + r);
  for (std::size_t i = 0; i < k + r; ++i) {
    out.push_back(spare_datagram(s));
    write_shard_datagram(out.back(), {b, static_cast<std::uint8_t>(i), block.k, block.r, 0, s.stream_id},
                         block.shard(i));
  }
  // The move comes after the datagrams are written, since they are copied out of this block's
  // shards.
  s.held.insert_or_assign(count, std::move(block));
  s.pending.clear();
  s.pending_ends.clear();
}

}  // namespace

// All three counts start equal, so nothing counts as in flight. Items already gathered stay
// pending and go into the first block numbered from here.
void ReliableLinkState::start_numbering_at(std::uint32_t wire) noexcept {
  next_count = acked_count = rebuilt_count = wire & kBlockNumberMask;
  next_block = acked_through = block_wire_number(next_count);
  held.clear();
}

std::uint32_t draw_stream_id() noexcept {
  // The set low bit keeps the id from being 0, the value that asks reliable_link_state_new for a
  // draw.
  return static_cast<std::uint32_t>(random_u64()) | 1u;
}

ReliableLinkState reliable_link_state_new(std::size_t k, std::size_t requested_r, std::size_t item_bound,
                                          std::uint32_t stream_id) {
  ReliableLinkState s;
  s.k = k;
  s.r_max = kMaxBlockShards - k;
  s.r = std::min(requested_r, s.r_max);
  s.shard_size = item_bound + 2;
  s.stream_id = stream_id != 0 ? (stream_id | 1u) : draw_stream_id();
  s.pending_ends.reserve(k);
  return s;
}

Datagrams rs_push_item(ReliableLinkState& s, std::span<const std::uint8_t> item) {
  const std::size_t at = s.pending.size();
  s.pending.resize(at + 2 + item.size());
  // The prefix has 16 bits, hence the caller's limit of 65,535 bytes; a longer item would have its
  // length cut to the low 16 bits.
  store_le<std::uint16_t>(&s.pending[at], static_cast<std::uint16_t>(item.size()));
  if (!item.empty()) std::memcpy(&s.pending[at + 2], item.data(), item.size());
  s.pending_ends.push_back(s.pending.size());
  Datagrams out;
  if (s.pending_ends.size() >= s.k) encode_block(s, out);
  return out;
}

void rs_recycle(ReliableLinkState& s, Datagrams&& sent) {
  for (Datagram& d : sent) {
    if (s.spare_datagrams.size() >= kSpareDatagrams) break;
    s.spare_datagrams.push_back(std::move(d));
  }
  sent.clear();
}

Datagrams rs_flush(ReliableLinkState& s) {
  Datagrams out;
  if (!s.pending_ends.empty()) encode_block(s, out);
  return out;
}

Datagram rs_shard_datagram(const EncodedBlock& block, std::uint32_t block_number, std::size_t index,
                           std::uint8_t flags, std::uint32_t stream_id) {
  Datagram d;
  write_shard_datagram(d, {block_number, static_cast<std::uint8_t>(index), block.k, block.r, flags, stream_id},
                       block.shard(index));
  return d;
}

namespace {

void report_unservable(ReliableLinkState& s, std::uint32_t b, const char* why) {
  // Only a repeat of the last reported number is silenced: requests for 7, 7, 8, 7 print three
  // lines.
  if (s.last_reported_nak == b) return;
  s.last_reported_nak = b;
  link_diagnostic("quenlor: NAK for block " + std::to_string(b) + " " + why + " (acked through " +
                  std::to_string(s.acked_through) + ", " + std::to_string(s.held.size()) + " pending, next block " +
                  std::to_string(s.next_block) + ")\n");
}

}  // namespace

Datagrams rs_serve_nak(ReliableLinkState& s, const NakRequest& request) {
  // The acknowledgement as a block count near our own numbering. One past
  // every block sent acknowledges nothing a receiver can have rebuilt: it is
  // ignored rather than allowed to release blocks still needed.
  const std::uint64_t a = request.acked_through ? block_count_near(s.next_count, *request.acked_through) : 0;
  // An absent acknowledgement became 0 above and fails this test, as does an old or repeated one,
  // so `acked_count` only moves forward here.
  if (a > s.acked_count && a <= s.next_count) {
    s.acked_count = a;
    s.acked_through = block_wire_number(a);
    // The acknowledgement is exclusive: 5 releases blocks 0 to 4 and keeps 5. Across the wrap,
    // with next_count at 2^31 + 2, wire number 1 is read as 2^31 + 1.
    const auto end = s.held.lower_bound(a);
    for (auto it = s.held.begin(); it != end; ++it) {
      if (s.spare_shards.size() < 4) s.spare_shards.push_back(std::move(it->second.shards));
    }
    s.held.erase(s.held.begin(), end);
  }
  Datagrams out;
  if (!request.nak) return out;
  const std::uint32_t wire = *request.nak & kBlockNumberMask;
  const std::uint64_t b = block_count_near(s.next_count, wire);
  // The number was masked for the lookup, so one with bit 31 set could match a held block; the
  // second test keeps it from being served.
  if (auto it = s.held.find(b); it != s.held.end() && *request.nak <= kBlockNumberMask) {
    const EncodedBlock& block = it->second;
    for (std::size_t i = 0; i < std::size_t{block.k} + block.r; ++i) {
      // k + r is at most 32, so the shift stays within the mask. With k = 4 and r = 2, mask
      // 0b010010 brings shards 1 and 4, the latter marked as parity too.
      if ((request.shard_mask >> i) & 1) out.push_back(rs_shard_datagram(block, wire, i, kShardResend, s.stream_id));
    }
    return out;
  }
  // A request for exactly `next_count`, the block about to be produced, matches no case below and
  // gets neither shards nor a report.
  if (*request.nak > kBlockNumberMask) {
    report_unservable(s, *request.nak, "is above anything produced");
  } else if (b < s.next_count) {
    // A block below the acknowledgement was released because the reader has
    // it: the request is late (reordered or duplicated on its way), harmless.
    // Said once and then only counted, or a reordering path prints a line per
    // request.
    if (b < s.acked_count && s.stale_naks++ != 0) return out;
    report_unservable(s, wire, "cannot be served - it was sent and is no longer held");
  } else if (b > s.next_count) {
    report_unservable(s, wire, "is above anything produced");
  }
  return out;
}

namespace {

void append_data_resends(const ReliableLinkState& s, std::uint64_t count, const EncodedBlock& block, Datagrams& out) {
  // Parity is left out: the k data shards are enough to restore the block by themselves.
  for (std::size_t i = 0; i < block.k; ++i) {
    out.push_back(rs_shard_datagram(block, block_wire_number(count), i, kShardResend, s.stream_id));
  }
}

}  // namespace

Datagrams rs_resend_block(ReliableLinkState& s, std::uint32_t block) {
  Datagrams out;
  if (block > kBlockNumberMask) return out;
  if (auto it = s.held.find(block_count_near(s.next_count, block)); it != s.held.end()) {
    append_data_resends(s, it->first, it->second, out);
  }
  return out;
}

Datagrams rs_resend_all(ReliableLinkState& s) {
  Datagrams out;
  for (const auto& [count, block] : s.held) append_data_resends(s, count, block, out);
  return out;
}

// ---- the redundancy policy -----------------------------------------------------------------

RedundancyLevels redundancy_levels(const RedundancyInputs& in) noexcept {
  // Each test must hold, so a NaN in a tested input rules out the calm answer. Congestion share
  // and queue delay are not tested because neither adds to the score without loss or a delay
  // trend.
  if (in.loss <= 0.0f && in.jitter_share <= 0.0f && in.delay_trend <= 0.02f && in.link_badness < 0.02f &&
      in.disruption < 0.02f && in.congestion_marks < 0.02f && in.feedback_loss < 0.02f && in.rate_shortfall == 0) {
    return {0, 0, 1};
  }
  float s = in.loss;
  s += in.congestion_share * in.loss * 0.5f;
  // The negated comparison lets a NaN queue delay count as not above 25 ms, so the rising delay
  // still adds its share.
  if (in.delay_trend > 0.02f && !(in.queue_delay_ms > 25.0f)) s += 0.05f;
  if (in.disruption > 0.5f) s += 0.05f;
  s += static_cast<float>(in.rate_shortfall) * 0.03f;
  s += in.link_badness * 0.1f;
  s += in.congestion_marks * 0.1f;
  s += in.feedback_loss * 0.1f;
  // A NaN input counts as nothing; clamps keep every level in its range.
  const float su = std::ceil(8.0f * std::min(s, 1.0f));
  // A score of 0.3 gives ceil(2.4) = 3 and so a minimum parity of 4; above 0.5 the minimum stays
  // at 6.
  const int u = std::isnan(su) ? 0 : static_cast<int>(std::clamp(su, 0.0f, 255.0f));
  const auto min_parity = static_cast<std::uint8_t>(std::min(u + 1, 6));
  const float sv = std::round(16.0f * in.jitter_share);
  const int v = std::isnan(sv) ? 0 : static_cast<int>(std::clamp(sv, 0.0f, 255.0f));
  // A jitter share of 0.25 rounds to depth 4 and mode 2, while 0.03 rounds to 0 and leaves depth
  // 1, mode 1.
  const auto depth = static_cast<std::uint8_t>(v == 0 ? 1 : std::min(v, 16));
  return {static_cast<std::uint8_t>(depth >= 2 ? 2 : 1), min_parity, depth};
}

RedundancyLevels ImmediateUpConservativeDown::decide(const RedundancyInputs& in) noexcept {
  const RedundancyLevels n = redundancy_levels(in);
  RedundancyLevels& c = kept_;
  // One higher field is enough to count as a rise. The others keep their larger value, so a mixed
  // answer lowers nothing, and the run of lower answers starts again.
  if (n.mode > c.mode || n.min_parity > c.min_parity || n.depth > c.depth) {
    c = {std::max(n.mode, c.mode), std::max(n.min_parity, c.min_parity), std::max(n.depth, c.depth)};
    lower_count = 0;
  } else if (n == c) {
    lower_count = 0;
  } else if (++lower_count >= (n.mode == 0 ? down_after_to_calm : down_after)) {
    // The latest answer is adopted whole, not the highest of the run. With the defaults, seven
    // lower answers change nothing and the eighth takes effect; a calm one needs a count of 32.
    c = n;
    lower_count = 0;
  }
  return c;
}

std::size_t parity_for_loss(std::size_t k, float loss, std::uint8_t min_parity, std::size_t r_min,
                            std::size_t r_max) noexcept {
  // The cap keeps the divisor 1 - p at 0.05 or more. For k = 10 and loss 0.1, p is 0.12 and 10 *
  // 0.12 / 0.88 = 1.36, so two parity shards.
  float p = std::min(1.2f * loss, 0.95f);
  // Written as a negation so that a NaN loss also becomes 0.
  if (!(p > 0.0f)) p = 0.0f;
  const float want = std::ceil(static_cast<float>(k) * p / (1.0f - p));
  std::size_t r = static_cast<std::size_t>(std::clamp(want, 0.0f, 255.0f));
  r = std::max<std::size_t>(r, min_parity);
  // The bounds come last and win over `min_parity`: with r_max 2, a minimum of 6 still gives 2.
  // r_min must not exceed r_max, or clamp is undefined.
  return std::clamp(r, r_min, r_max);
}

}  // namespace quenlor
