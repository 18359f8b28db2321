// The block code's sending half: items gathered k at a time into blocks of
// equal-length data shards, r Reed-Solomon parity shards added per block, every
// shard framed as a type-1 datagram, and every sent block held until the
// receiver acknowledges it so that the shards it asks for can be sent again.
// Beside it, the redundancy policy that turns what the sender knows of the
// path into the fewest parity shards, the interleaving depth and a mode.
//
// Nothing here touches a socket or a clock: every operation answers the
// datagrams its caller is to send, in order.
//
// Block numbers on the wire are 31 bits (a receiver reads bit 31 as the outer
// level's mark). They run on past 2^31 by wrapping to 0 and are compared as
// serial numbers modulo 2^31; the sender keeps 64-bit block counts inside, so
// its held blocks stay in order across the wrap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quenlor {

using Datagram = std::vector<std::uint8_t>;
using Datagrams = std::vector<Datagram>;

// ---- block numbers ------------------------------------------------------------------------

inline constexpr std::uint32_t kBlockNumberMask = 0x7FFF'FFFFu;  // 31 bits
inline constexpr std::uint32_t kOuterLevelMark = 0x8000'0000u;

// The wire number of a 64-bit block count.
constexpr std::uint32_t block_wire_number(std::uint64_t count) noexcept {
  return static_cast<std::uint32_t>(count) & kBlockNumberMask;
}
// The signed distance from wire number `from` to wire number `to`, modulo 2^31.
constexpr std::int32_t block_distance(std::uint32_t from, std::uint32_t to) noexcept {
  const std::uint32_t d = (to - from) & kBlockNumberMask;
  return d >= 0x4000'0000u ? static_cast<std::int32_t>(d) - 0x8000'0000 : static_cast<std::int32_t>(d);
}
// The 64-bit count whose wire number is `wire`, nearest to the count `near`
// (never below 0).
constexpr std::uint64_t block_count_near(std::uint64_t near, std::uint32_t wire) noexcept {
  const std::int64_t d = block_distance(block_wire_number(near), wire & kBlockNumberMask);
  return d < 0 && static_cast<std::uint64_t>(-d) > near ? (wire & kBlockNumberMask) : near + d;
}

// ---- the type-1 datagram --------------------------------------------------------------------

inline constexpr std::size_t kShardHeaderBytes = 13;
inline constexpr std::uint8_t kShardParity = 0x01;
inline constexpr std::uint8_t kShardOuter = 0x02;
inline constexpr std::uint8_t kShardResend = 0x04;
inline constexpr std::size_t kMaxBlockShards = 32;  // k + r
// The longest item a type-1 datagram carries: UDP's 65,507 bytes less the
// header and the u16 length.
inline constexpr std::size_t kMaxBlockItem = 65'507 - kShardHeaderBytes - 2;

struct ShardHeader {
  std::uint32_t block = 0;  // the wire number, or the outer tag with bit 31
  std::uint8_t index = 0;
  std::uint8_t k = 0;
  std::uint8_t r = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  bool operator==(const ShardHeader&) const = default;
};

// Appends header and shard in one buffer of exactly 13 + shard bytes; the
// parity flag follows the index.
void write_shard_datagram(Datagram& out, const ShardHeader& header, std::span<const std::uint8_t> shard);
// The header of a type-1 datagram, none when it is shorter than 13 bytes or
// not type 1. The shard is what follows.
std::optional<ShardHeader> parse_shard_header(std::span<const std::uint8_t> datagram) noexcept;

// ---- the sender's state ------------------------------------------------------------------

// A sent block: its k + r shards of one length, end to end.
struct EncodedBlock {
  std::vector<std::uint8_t> shards;  // (k + r) * shard_len bytes
  std::size_t shard_len = 0;
  std::uint8_t k = 0;
  std::uint8_t r = 0;

  std::span<const std::uint8_t> shard(std::size_t i) const noexcept { return {&shards[i * shard_len], shard_len}; }
};

// Tag 1 is kept optional: with numbers that wrap, "0 when absent" would read
// as an acknowledgement near the wrap.
struct NakRequest {
  std::optional<std::uint32_t> acked_through;  // none without tag 1
  std::optional<std::uint32_t> nak;   // none without tag 2
  std::uint32_t shard_mask = 0;       // bit i asks for shard i
};

struct ReliableLinkState {
  // The gathered items as [u16 n][n bytes] end to end, and where each ends:
  // one buffer reused block after block, so gathering allocates nothing.
  std::vector<std::uint8_t> pending;
  std::vector<std::size_t> pending_ends;
  // Shard buffers of released blocks and datagram buffers the caller has
  // sent, kept for the next blocks.
  std::vector<std::vector<std::uint8_t>> spare_shards;
  Datagrams spare_datagrams;
  std::optional<std::uint32_t> last_reported_nak;
  // Requests for blocks the reader had already acknowledged; only the first is said.
  std::uint64_t stale_naks = 0;
  std::size_t k = 0;
  std::size_t r = 0;
  std::size_t r_min = 0;
  std::size_t r_max = 0;
  std::size_t shard_size = 0;  // item bound + 2
  // Sent blocks not yet released, by 64-bit block count.
  std::map<std::uint64_t, EncodedBlock> held;
  std::uint32_t stream_id = 0;  // odd, random
  // The wire forms of the two counts below; the engine's window gate reads
  // `blocks_in_flight()`, which stays right across the wrap.
  std::uint32_t next_block = 0;
  std::uint32_t acked_through = 0;
  std::uint32_t window = 256;
  // The same two as 64-bit counts, which never wrap.
  std::uint64_t next_count = 0;
  std::uint64_t acked_count = 0;
  // What the reader says it rebuilt and holds for its caller, whose poll its
  // acknowledgement waits for (0 from a reader that does not say).
  std::uint64_t rebuilt_count = 0;
  // The most blocks left unacknowledged, whatever `window` allows.
  std::uint32_t window_limit = 256;

  std::uint32_t unacked_blocks() const noexcept { return static_cast<std::uint32_t>(next_count - acked_count); }
  // What the window gate holds against `window`: the blocks still on their
  // way (a block the reader rebuilt is off the path, though its caller has
  // yet to poll it), or all unacknowledged once window_limit are. So the
  // window, which the path's delay narrows, never counts what a reader holds
  // for a caller that polls late: one thread that sends and polls would wait
  // on itself.
  std::uint32_t blocks_in_flight() const noexcept {
    if (unacked_blocks() >= window_limit) return unacked_blocks();
    return static_cast<std::uint32_t>(next_count - std::clamp(rebuilt_count, acked_count, next_count));
  }
  std::size_t held_count() const noexcept { return held.size(); }
  std::size_t pending_items() const noexcept { return pending_ends.size(); }
  // For tests and a restart: the next block gets wire number `wire`, as if
  // every block before it had been sent and acknowledged.
  void start_numbering_at(std::uint32_t wire) noexcept;
};

// The caller ensures 1 <= k <= 32; r is cut to 32 - k. `stream_id` 0 draws
// one from the kernel's random source (odd).
ReliableLinkState reliable_link_state_new(std::size_t k, std::size_t requested_r, std::size_t item_bound,
                                          std::uint32_t stream_id = 0);
// An odd stream id from the kernel's random source.
std::uint32_t draw_stream_id() noexcept;

// Nothing until k items are gathered, then the block's k + r datagrams. The
// caller keeps items to at most 65,535 bytes.
Datagrams rs_push_item(ReliableLinkState& state, std::span<const std::uint8_t> item);
// Hands sent datagrams back, so that later blocks reuse their buffers.
inline constexpr std::size_t kSpareDatagrams = 256;
void rs_recycle(ReliableLinkState& state, Datagrams&& sent);
// The partial block's datagrams (padded with empty shards), or nothing.
Datagrams rs_flush(ReliableLinkState& state);
// Releases what `acked_through` covers, then answers the asked-for shards of
// a held block (flags 4, or 5 for parity). An acknowledgement is taken as the
// block count nearest the sender's own numbering; one past every block sent
// is ignored, so a wild value releases nothing.
Datagrams rs_serve_nak(ReliableLinkState& state, const NakRequest& request);
// The data shards of one held block (or of every held block, oldest first)
// with the resend flag; nothing for a block not held.
Datagrams rs_resend_block(ReliableLinkState& state, std::uint32_t block);
Datagrams rs_resend_all(ReliableLinkState& state);
Datagram rs_shard_datagram(const EncodedBlock& block, std::uint32_t block_number, std::size_t index,
                           std::uint8_t flags, std::uint32_t stream_id);

// ---- the redundancy policy -----------------------------------------------------------------

struct RedundancyLevels {
  std::uint8_t mode = 1;  // 0 calm, 1 protect, 2 protect and interleave
  std::uint8_t min_parity = 2;
  std::uint8_t depth = 1;
  bool operator==(const RedundancyLevels&) const = default;
};

struct RedundancyInputs {
  float loss = 0;
  float jitter_share = 0;
  float delay_trend = 0;
  float link_badness = 0;
  float disruption = 0;
  float congestion_marks = 0;
  float congestion_share = 0;
  float feedback_loss = 0;
  float queue_delay_ms = 0;
  std::uint8_t rate_shortfall = 0;  // 0..3
};

// The raw levels for one set of inputs, before any hysteresis.
RedundancyLevels redundancy_levels(const RedundancyInputs& in) noexcept;

class RedundancyPolicy {
 public:
  virtual ~RedundancyPolicy() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual RedundancyLevels decide(const RedundancyInputs& in) noexcept = 0;
};

// More protection at once, less only after a run of answers that ask for it.
class ImmediateUpConservativeDown final : public RedundancyPolicy {
 public:
  std::string_view name() const noexcept override { return "immediate-up-conservative-down"; }
  RedundancyLevels decide(const RedundancyInputs& in) noexcept override;
  RedundancyLevels levels() const noexcept { return kept_; }

  std::uint32_t lower_count = 0;
  std::uint32_t down_after = 8;
  std::uint32_t down_after_to_calm = 32;

 private:
  RedundancyLevels kept_{1, 2, 1};
};

// Parity shards per block for a reported loss share: ceil(k p / (1 - p)) with
// p = min(1.2 loss, 0.95), at least `min_parity`, within r_min..r_max.
std::size_t parity_for_loss(std::size_t k, float loss, std::uint8_t min_parity, std::size_t r_min,
                            std::size_t r_max) noexcept;

}  // namespace quenlor
