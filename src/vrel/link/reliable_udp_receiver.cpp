#include "vrel/link/reliable_udp_receiver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vrel/base/little_endian.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/fec.hpp"
#include "vrel/link/link_env.hpp"

namespace quenlor {

BlockInProgress block_in_progress_new(std::size_t k, std::size_t r, std::size_t shard_len) {
  BlockInProgress b;
  b.shards.resize(k + r);
  b.k = k;
  b.r = r;
  b.shard_len = shard_len;
  return b;
}

bool data_shards_missing(const BlockInProgress& b) noexcept {
  for (std::size_t i = 0; i < b.k; ++i) {
    if (!b.shards[i]) return true;
  }
  return false;
}

std::vector<std::span<const std::uint8_t>> DeliveredBlock::items() const {
  std::vector<std::span<const std::uint8_t>> out;
  for (const auto& slot : slots) {
    if (!slot.empty()) out.emplace_back(slot);
  }
  return out;
}

RsSession rs_session_new(std::uint64_t now_ns) {
  RsSession s;
  s.created_ns = s.last_tick_ns = s.last_heard_ns = s.stall_since_ns = s.sample_time_ns = now_ns;
  s.reorder_guard = reorder_guard_enabled();
  return s;
}

void StreamStart::note(std::uint32_t wire, bool resend, std::uint64_t now_ns) {
  wire &= kBlockNumberMask;
  if (!lowest || block_distance(*lowest, wire) < 0) lowest = wire;
  saw_first = saw_first || wire == 0;
  if (!first_ns) first_ns = now_ns;
  if (resend && !resend_ns) resend_ns = now_ns;
}

std::optional<std::uint32_t> StreamStart::start(std::uint64_t now_ns) const {
  if (answered) return held_from;
  if (saw_first) return 0;
  if (held_from) return held_from;
  if (!lowest) return std::nullopt;
  if (held_unsaid && resend_ns && now_ns - std::min(now_ns, *resend_ns) >= kResendHoldNs) return lowest;
  if (first_ns && now_ns - std::min(now_ns, *first_ns) >= kLongestWaitNs) return lowest;
  return std::nullopt;
}

void rs_session_reset(RsSession& s, std::uint32_t stream_id) {
  s.stream_id = stream_id;
  s.finding.reset();
  s.handed_at_start.reset();
  s.next_block = s.highest_seen = s.highest_decoded = 0;
  if (s.handed) s.handed = 0;
  s.blocks.clear();
  s.stored_bytes = 0;
  s.nak_times.clear();
  s.stall_mark = 0;
}

namespace {

std::size_t held_bytes(const BlockInProgress& b) noexcept {
  return static_cast<std::size_t>(std::popcount(b.received)) * b.shard_len;
}

void forget_block(RsSession& s, std::map<std::uint64_t, BlockInProgress>::iterator it) {
  s.stored_bytes -= std::min(s.stored_bytes, held_bytes(it->second));
  s.blocks.erase(it);
}

// The session goes on from block `b`: what lies outside its window from
// there is forgotten.
void start_from(RsSession& s, std::uint64_t b) {
  s.next_block = b;
  if (s.handed) s.handed = b;
  s.highest_seen = s.highest_decoded = b;
  for (auto it = s.blocks.begin(); it != s.blocks.end();) {
    const auto at = it++;
    if (at->first < b || at->first >= b + s.window) {
      forget_block(s, at);
      continue;
    }
    s.highest_seen = std::max(s.highest_seen, at->first);
    if (at->second.decoded) s.highest_decoded = std::max(s.highest_decoded, at->first);
  }
}

// The session, finding its start, stands at block `b` (nothing filed yet).
void stand_at(RsSession& s, std::uint64_t b) {
  s.next_block = s.highest_seen = s.highest_decoded = b;
  if (s.handed) s.handed = b;
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "quenlor: block code invariant broken: %s\n", what);
  std::abort();
}

// One codec per shape in use, built once per thread.
const CauchyCodec& codec_for(std::size_t k, std::size_t r) {
  thread_local std::vector<CauchyCodec> cache;
  for (const CauchyCodec& c : cache) {
    if (c.k() == k && c.r() == r) return c;
  }
  auto made = CauchyCodec::create(k, r);
  if (!made) broken("valid k,r");
  if (cache.size() >= 64) cache.erase(cache.begin());
  cache.push_back(std::move(*made));
  return cache.back();
}

std::uint32_t low_bits(std::size_t n) noexcept { return n >= 32 ? 0xFFFF'FFFFu : (1u << n) - 1; }

void try_decode(RsSession& s, std::uint64_t b, BlockInProgress& block) {
  if (block.decoded || static_cast<std::size_t>(std::popcount(block.received)) < block.k) return;
  if (block.r > 0) {
    if (!data_shards_missing(block)) {
      block.decoded = true;
    } else if (codec_for(block.k, block.r).decode(block.shards)) {
      block.decoded = true;
    }
  } else {
    block.decoded = !data_shards_missing(block);
  }
  if (block.decoded) s.highest_decoded = std::max(s.highest_decoded, b);
}

void account_loss(RsSession& s, const BlockInProgress& block) {
  const std::uint32_t data = low_bits(block.k);
  const auto missing = static_cast<std::uint64_t>(block.k - std::popcount(block.received & data));
  std::uint32_t resent_bits = block.by_resend & data;
  if (s.reorder_guard) resent_bits &= ~block.late_original;
  const auto resent = static_cast<std::uint64_t>(std::popcount(resent_bits));
  s.expected_ewma = s.expected_ewma - s.expected_ewma / 32 + block.k;
  s.lost_ewma = s.lost_ewma - s.lost_ewma / 32 + missing + resent;
  if (missing + resent == 0) return;
  const double lost = static_cast<double>(missing + resent);
  const bool congestion = (std::isfinite(s.min_spacing_us) && s.min_spacing_us > 0)
                              ? s.last_spacing_us >= (lost + 1.25) * s.min_spacing_us
                              : s.loss_kind_delays.elevated;
  s.congestion_share += ((congestion ? 1.0 : 0.0) - s.congestion_share) / 8.0;
  s.congestion_count += 1;
}

DeliveredBlock take_items(std::uint64_t b, const BlockInProgress& block) {
  DeliveredBlock d{b, block.k, false, {}};
  d.slots.resize(block.k);
  for (std::size_t i = 0; i < block.k; ++i) {
    const auto& shard = block.shards[i];
    if (!shard) broken("decoded data shard");
    if (shard->size() < 2) continue;
    const std::size_t n = load_le<std::uint16_t>(shard->data());
    if (n == 0) continue;
    const std::size_t end = std::min(shard->size(), n + 2);
    d.slots[i].assign(shard->begin() + 2, shard->begin() + static_cast<std::ptrdiff_t>(end));
  }
  return d;
}

void file_shard(RsSession& s, std::span<const std::uint8_t> d, std::uint64_t now_ns, std::vector<DeliveredBlock>& out) {
  const auto h = parse_shard_header(d);
  if (!h) return;
  if (s.stream_id && *s.stream_id != h->stream_id) return;
  if (!s.stream_id) s.stream_id = h->stream_id;
  const std::size_t k = h->k, r = h->r, i = h->index;
  const std::size_t len = d.size() - kShardHeaderBytes;
  if (s.oversized) {
    ++s.refused;
    return;
  }
  if (len > s.max_shard_len) {
    s.oversized = len;
    ++s.refused;
    return;
  }
  // A shard shorter than the item length it must carry, or a shape the
  // codec cannot have made, is refused without touching the session.
  if (k == 0 || k + r > kMaxBlockShards || i >= k + r || len < 2) {
    ++s.refused;
    return;
  }
  if (h->block & kOuterLevelMark) {  // the outer level: this receiver does not use it
    ++s.refused;
    return;
  }
  const std::uint64_t now = s.micros_at(now_ns);
  if (s.last_arrival_us) {
    s.last_spacing_us = static_cast<double>(now - std::min(now, *s.last_arrival_us));
    if (s.last_spacing_us > 0 && s.last_spacing_us < s.min_spacing_us) s.min_spacing_us = s.last_spacing_us;
  }
  s.last_arrival_us = now;
  if (s.first_k == 0) {
    s.first_k = k;
    s.first_shard_len = len;
  }
  // A session admitted before any shard of its stream came (its sender's
  // path report drew the challenge) stands at the first one until it knows.
  if (s.finding && !s.finding->lowest) stand_at(s, h->block & kBlockNumberMask);
  const std::uint64_t b = block_count_near(s.next_block, h->block);
  if (s.finding) {
    s.finding->note(h->block, (h->flags & kShardResend) != 0, now_ns);
    if (b < s.next_block) start_from(s, b);
  }
  if (b < s.next_block || b >= s.next_block + s.window) return;
  s.highest_seen = std::max(s.highest_seen, b);
  // The block delivery waits on is always filed: a store filled with later
  // blocks (a window of them at high parity, taken in while the start of the
  // stream was being found) would otherwise refuse it for good, and nothing
  // would be delivered or freed again. It adds at most one block to the bound.
  const bool full = b != s.next_block && s.stored_bytes + len > s.max_stored;
  auto it = s.blocks.find(b);
  if (it == s.blocks.end()) {
    if (full) {
      ++s.refused;
      return;
    }
    it = s.blocks.emplace(b, block_in_progress_new(k, r, len)).first;
  }
  BlockInProgress& block = it->second;
  if (block.k == k && block.r == r && block.shard_len == len) {
    const std::uint32_t bit = 1u << i;
    const bool resend = (h->flags & kShardResend) != 0;
    if (block.received & bit) {
      if (!resend && (block.by_resend & bit)) block.late_original |= bit;
    } else if (full) {
      ++s.refused;
    } else {
      s.stored_bytes += len;
      block.shards[i].emplace(d.begin() + kShardHeaderBytes, d.end());
      block.received |= bit;
      if (resend) block.by_resend |= bit;
      try_decode(s, b, block);
    }
  }
  if (!s.finding) rs_deliver_blocks(s, out);
}

}  // namespace

void rs_session_join(RsSession& s, std::uint32_t stream_id, const StreamStart& seen, std::uint64_t now_ns) {
  rs_session_reset(s, stream_id);
  if (seen.saw_first && !seen.answered) {
    if (seen.held_from == 0u) s.handed_at_start = seen.handed_from_held;  // the start its sender named
    return;
  }
  // Without a shard seen (its path report drew the challenge), the session
  // stands where the first shard or the sender's report puts it.
  s.finding = seen;
  // The sender's path reports count only from admission on (a challenged
  // address's are not taken in), so the wait for one to say where it holds
  // starts now: shards kept through a long challenge would otherwise end it
  // at once, and a start at the lowest of them acknowledged every block the
  // sender still held below it.
  if (s.finding->first_ns) s.finding->first_ns = std::max(*s.finding->first_ns, now_ns);
  if (seen.lowest) stand_at(s, *seen.lowest);
  std::vector<DeliveredBlock> none;
  rs_find_start(s, now_ns, none);
}

void rs_find_start(RsSession& s, std::uint64_t now_ns, std::vector<DeliveredBlock>& out) {
  if (!s.finding) return;
  const auto start = s.finding->start(now_ns);
  if (!start) return;
  if (*start == s.finding->held_from) s.handed_at_start = s.finding->handed_from_held;
  s.finding.reset();
  start_from(s, block_count_near(s.next_block, *start));
  rs_deliver_blocks(s, out);
}

void rs_deliver_blocks(RsSession& s, std::vector<DeliveredBlock>& out) {
  if (s.held || s.oversized) return;
  for (;;) {
    auto it = s.blocks.find(s.next_block);
    if (it == s.blocks.end() || !it->second.decoded) break;
    account_loss(s, it->second);
    out.push_back(take_items(s.next_block, it->second));
    forget_block(s, it);
    s.next_block += 1;
  }
}

void rs_give_up_block(RsSession& s, std::vector<DeliveredBlock>& out) {
  auto it = s.blocks.find(s.next_block);
  const std::size_t k = it != s.blocks.end() ? it->second.k : static_cast<std::size_t>(s.first_k);
  if (it != s.blocks.end()) forget_block(s, it);
  out.push_back(DeliveredBlock{s.next_block, k, true, {}});
  s.next_block += 1;
  rs_deliver_blocks(s, out);
}

void rs_receive_datagram(RsSession& s, std::span<const std::uint8_t> d, std::uint64_t now_ns,
                         std::vector<DeliveredBlock>& out) {
  ++s.datagrams;
  if (d.empty()) return;
  if (d[0] == kControlFrameType) {
    rs_session_control(s, d, now_ns);
    return;
  }
  s.bytes_since_sample += d.size();
  if (d[0] == kBlockShardType) file_shard(s, d, now_ns, out);
}

std::vector<MissingShards> rs_missing_list(const RsSession& s, std::size_t limit, bool probe_tail) {
  std::vector<MissingShards> out;
  auto entry = [&](std::uint64_t e) -> std::optional<MissingShards> {
    auto it = s.blocks.find(e);
    if (it == s.blocks.end()) return MissingShards{block_wire_number(e), 0xFFFF'FFFFu};
    if (it->second.decoded) return std::nullopt;
    return MissingShards{block_wire_number(e), low_bits(it->second.k + it->second.r) & ~it->second.received};
  };
  for (std::uint64_t e = s.next_block; e <= s.highest_decoded && out.size() < limit; ++e) {
    if (auto m = entry(e)) out.push_back(*m);
  }
  if (probe_tail && out.size() < limit) {
    if (auto m = entry(std::max(s.next_block, s.highest_seen))) out.push_back(*m);
  }
  return out;
}

FeedbackSummary rs_feedback_summary(const RsSession& s) {
  FeedbackSummary f;
  f.ack = s.ack_wire();
  if (s.expected_ewma != 0) {
    f.loss = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, s.lost_ewma * 255 / s.expected_ewma));
  }
  const TimingState& t = s.timing_state;
  const double j = std::clamp(t.jitter / std::max(t.spacing, 1.0), 0.0, 1.0);
  f.jitter = static_cast<std::uint8_t>(std::isnan(j) ? 0.0 : j * 255.0);
  const double slope = timing_trend(t) - timing_clock_skew(t);
  f.trend = slope > 0.02 ? 2 : slope < -0.02 ? 0 : 1;
  if (s.congestion_count != 0) f.kind = s.congestion_share < 0.25 ? 1 : s.congestion_share > 0.75 ? 2 : 3;
  return f;
}

}  // namespace quenlor
