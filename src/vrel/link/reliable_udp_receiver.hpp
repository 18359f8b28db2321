// The block code's receiving half, for one sender: shards of type-1
// datagrams filed into blocks, each block rebuilt once k shards are in, blocks
// delivered strictly in order, the loss it saw measured, and the shards still
// missing named so that the session service can ask for them.
//
// `RsSession` holds the three parts of one admitted sender: the block part
// (here), the feedback part (what it tells its sender and learns from its
// control frames) and the service part (its peer, timers and repair
// requests), the last two in udp_bridge_receiver.
//
// Block numbers are taken as 64-bit counts from the session's reset, each
// wire number read as the count nearest `next_block` (the sender numbers the
// same way, wrapping below 2^31), so delivery goes on past 2^31 blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vrel/link/loss_kind.hpp"
#include "vrel/link/periodicity_sensor.hpp"
#include "vrel/link/reliable_udp.hpp"
#include "vrel/link/socket_address.hpp"
#include "vrel/link/temporal_sensor.hpp"
#include "vrel/link/wbest_sensor.hpp"

namespace quenlor {

struct BlockInProgress {
  std::vector<std::optional<std::vector<std::uint8_t>>> shards;  // k + r, absent until received or rebuilt
  std::size_t k = 0;
  std::size_t r = 0;
  std::size_t shard_len = 0;
  std::uint32_t received = 0;       // by shard index
  std::uint32_t by_resend = 0;      // first copy carried the resend flag
  std::uint32_t late_original = 0;  // came by resend, then the original arrived
  bool decoded = false;
};

BlockInProgress block_in_progress_new(std::size_t k, std::size_t r, std::size_t shard_len);
bool data_shards_missing(const BlockInProgress& block) noexcept;

// One block leaving the session, in block order. Its k item slots keep their
// places, empty ones too (a padding shard and an item of length 0 look
// alike), so that the receiving engine can number items exactly as the
// sender did; a given-up block has no slots.
struct DeliveredBlock {
  std::uint64_t block = 0;  // count since the session's reset
  std::size_t k = 0;        // the block's data shards (the session's first k for a given-up block never seen)
  bool given_up = false;
  std::vector<std::vector<std::uint8_t>> slots;

  // The items, empty slots left out.
  std::vector<std::span<const std::uint8_t>> items() const;
};

// Where a sender's stream stands, as far as the shards seen from it tell. A
// session admitted mid-stream (a reader started again beside a running
// sender) cannot start at block 0, which the sender no longer holds: it
// starts at the sender's oldest held block. A sender that says which that
// is (its path reports carry it) is taken at its word; from one whose reports
// do not say, it is the block a sender sends again when its receiver falls
// quiet (and first when one comes back), so the session stays quiet and takes
// the lowest block seen once a resend has come. A resend a predecessor asked
// for may come first, of a later block (a start there would acknowledge the
// blocks between), so a sender that may yet say is waited for. A stream whose
// block 0 is seen starts there at once.
struct StreamStart {
  static constexpr std::uint64_t kResendHoldNs = 50'000'000;  // for a lower block still on its way
  static constexpr std::uint64_t kLongestWaitNs = 1'000'000'000;

  std::optional<std::uint32_t> lowest;  // wire number, in serial order
  bool saw_first = false;
  std::optional<std::uint64_t> first_ns;   // the first shard seen (once admitted, no earlier than that)
  std::optional<std::uint64_t> resend_ns;  // the first resent shard seen
  std::optional<std::uint32_t> held_from;  // the sender's oldest held block, as it says
  // Said with it: how many items from the first that block carries the
  // reader's caller already has (an earlier reader's, on the code before).
  std::optional<std::uint64_t> handed_from_held;
  bool held_unsaid = false;                // a report of the sender's that does not say it
  // Said in the answer to this reader's challenge: exact, and final.
  bool answered = false;

  void note(std::uint32_t wire, bool resend, std::uint64_t now_ns);
  // The wire number to start at, once it is known.
  std::optional<std::uint32_t> start(std::uint64_t now_ns) const;
};

struct RsSession {
  // ---- the block part ----
  std::optional<std::uint32_t> stream_id;
  // The session its sender's sliding code sends under, as the sender names
  // it (our senders do, from their challenge answer on): the first named holds.
  std::optional<std::uint64_t> sliding_session;
  std::optional<std::uint64_t> last_arrival_us;
  double last_spacing_us = 0;
  double min_spacing_us = kUnboundedMicroseconds;
  double congestion_share = 0;
  std::uint64_t congestion_count = 0;
  std::map<std::uint64_t, BlockInProgress> blocks;  // by block count
  std::uint64_t expected_ewma = 0;
  std::uint64_t lost_ewma = 0;
  std::uint32_t window = 256;
  std::uint64_t first_k = 0;
  std::uint64_t first_shard_len = 0;
  // While engaged, the session is finding where its sender's stream stands:
  // it files blocks from the lowest seen on and delivers, acknowledges and
  // asks for nothing.
  std::optional<StreamStart> finding;
  // Once the start is found at the block the sender said it held: how many
  // items from there on its reader's caller already has, as it said.
  std::optional<std::uint64_t> handed_at_start;
  std::uint64_t next_block = 0;       // as a count
  // Engaged when the session's caller says what it handed over: every block
  // below it is the caller's, or came before the session's start. The wire
  // acknowledgement is the low 31 bits of this, or else of next_block.
  std::optional<std::uint64_t> handed;
  std::uint64_t highest_seen = 0;
  std::uint64_t highest_decoded = 0;
  bool reorder_guard = true;          // QUENLOR_REORDER_GUARD, read when the session is made
  std::uint64_t datagrams = 0;        // every datagram handed to the session
  std::uint64_t refused = 0;          // type-1 datagrams filed nowhere
  // Bytes of the shards held in `blocks`: at most `max_stored` (and the
  // shards of the next block to deliver, which are always taken), so a
  // sender that never completes its blocks holds a bounded amount of memory.
  std::size_t stored_bytes = 0;
  std::size_t max_stored = 8u << 20;
  // A shard longer than this carries an item past the receiver's largest:
  // the stream is refused from that block on (`oversized`, the shard's
  // length), so every item comes out whole or not at all.
  std::size_t max_shard_len = SIZE_MAX;
  std::optional<std::size_t> oversized;
  // Refused by the engine above: the session files its sender's shards but
  // delivers, acknowledges and asks for nothing, so the sender keeps them.
  bool held = false;

  // ---- the feedback part ----
  std::uint64_t tick_interval_ns = 1'000'000;
  std::uint64_t feedback_send_failures = 0;
  std::uint32_t ticks_sent = 0;
  std::uint32_t control_received = 0;
  std::uint32_t peer_received_max = 0;
  std::uint32_t ticks_at_check = 0;
  std::uint32_t peer_received_at_check = 0;
  float feedback_loss_share = 0;
  std::uint64_t bytes_since_sample = 0;
  std::uint64_t sample_time_ns = 0;
  double capacity_est = 0;
  double capacity_var = 0;
  bool capacity_ready = false;
  TimingState timing_state{64, 1024};
  LossKindDelays loss_kind_delays;
  PeriodicityState periodicity_state;
  CapacitySamples pairs{{}, 11200.0};
  std::optional<std::uint8_t> probe_train;
  std::optional<double> pair_open_us;
  std::optional<double> train_first_us;
  double train_last_us = 0;
  std::uint32_t train_count = 0;
  std::uint64_t capacity_kbps = 0;
  std::uint64_t available_kbps = 0;

  // ---- the service part ----
  std::optional<SocketAddress> peer;
  std::uint64_t created_ns = 0;  // the origin of the session's microsecond times
  std::uint64_t last_tick_ns = 0;
  std::uint64_t last_heard_ns = 0;  // the sender's latest datagram filed here
  std::uint64_t stall_mark = 0;
  std::uint64_t stall_since_ns = 0;
  std::map<std::uint64_t, std::uint64_t> nak_times;  // block count -> when last asked for
  std::size_t nak_limit = 64;
  std::uint16_t mtu = 0;

  std::uint64_t micros_at(std::uint64_t now_ns) const noexcept {
    return now_ns > created_ns ? (now_ns - created_ns) / 1000 : 0;
  }
  // The wire acknowledgement: every block below it is the caller's (or was
  // given up, or came before the start).
  std::uint32_t ack_wire() const noexcept {
    return block_wire_number(handed ? std::min(*handed, next_block) : next_block);
  }
};

// A session made at `now_ns` (no stream id, no peer yet).
RsSession rs_session_new(std::uint64_t now_ns);
// The session follows `stream_id` from block 0; its feedback part stays.
void rs_session_reset(RsSession& session, std::uint32_t stream_id);
// The session follows `stream_id` from where `seen` says the stream stands,
// finding that out first when it is not yet known.
void rs_session_join(RsSession& session, std::uint32_t stream_id, const StreamStart& seen, std::uint64_t now_ns);
// A session finding its start takes it once it is known, and delivers what
// it already holds from there.
void rs_find_start(RsSession& session, std::uint64_t now_ns, std::vector<DeliveredBlock>& out);

// Files one datagram of the session's sender: a type-4 frame goes to
// `rs_session_control`, a type-1 shard into its block; every block that
// became deliverable is appended to `out`. Other first bytes are ignored.
void rs_receive_datagram(RsSession& session, std::span<const std::uint8_t> datagram, std::uint64_t now_ns,
                         std::vector<DeliveredBlock>& out);
// Takes one control frame of the session's sender: its send time, probes and
// frame counts (with the feedback, in udp_bridge_receiver.cpp).
void rs_session_control(RsSession& session, std::span<const std::uint8_t> datagram, std::uint64_t now_ns);
// Every block from `next_block` on that is decoded, in order; none while the
// session is held or refused.
void rs_deliver_blocks(RsSession& session, std::vector<DeliveredBlock>& out);
// Block `next_block` is dropped whatever it holds; delivery goes on after it.
void rs_give_up_block(RsSession& session, std::vector<DeliveredBlock>& out);

struct MissingShards {
  std::uint32_t block = 0;  // wire number
  std::uint32_t mask = 0;   // shards not received
  bool operator==(const MissingShards&) const = default;
};
std::vector<MissingShards> rs_missing_list(const RsSession& session, std::size_t limit, bool probe_tail);

struct FeedbackSummary {
  std::uint32_t ack = 0;
  std::uint8_t loss = 0, jitter = 0, trend = 1, kind = 0;
  bool operator==(const FeedbackSummary&) const = default;
};
FeedbackSummary rs_feedback_summary(const RsSession& session);

}  // namespace quenlor
