// The control frame, datagram type 4: optional tagged fields that both ends of
// the block code exchange. Each field is [tag u8][length varint][value]; lengths
// and most numbers are QUIC variable-length integers. Frames come straight from
// the network, so decoding takes what a frame well and truly holds and nothing
// else, whatever its lengths claim.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quenlor {

inline constexpr std::uint8_t kControlFrameType = 4;
inline constexpr std::uint8_t kControlPaddingTag = 127;
// A padded probe frame is exactly this long.
inline constexpr std::size_t kProbeFrameBytes = 1400;
// The largest value a varint carries; larger values are written as this.
inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

struct NakField {
  std::uint32_t block = 0;
  std::uint32_t shard_mask = 0;  // bit i: resend shard i
  bool operator==(const NakField&) const = default;
};

struct LossReport {
  std::uint8_t loss = 0;         // share x 255
  std::uint8_t jitter = 0;       // x 255
  std::uint8_t delay_trend = 0;  // 0 falling, 1 steady, 2 rising
  std::uint8_t loss_kind = 0;    // 0 not known, 1 random, 2 congestion, 3 mixed
  bool operator==(const LossReport&) const = default;
};

struct SendTime {
  std::uint64_t micros = 0;  // since the sender's open
  std::uint64_t spare = 0;   // written 0, not read
  bool operator==(const SendTime&) const = default;
};

// Blocks in flight, then five bytes the reader does not interpret.
struct SenderState {
  std::uint8_t blocks_in_flight = 0;
  std::array<std::uint8_t, 5> rest{0, 1, 1, 1, 0};
  bool operator==(const SenderState&) const = default;
};

struct PathField {
  std::uint8_t ttl = 0;
  std::uint8_t ecn = 0;   // TOS & 3 of the last datagram
  std::uint8_t hops = 0;  // smallest of 64, 128, 255 not below the TTL, minus the TTL
  std::uint64_t ce_marked = 0;
  std::uint64_t ecn_marked = 0;
  bool operator==(const PathField&) const = default;
};

struct LinkField {
  std::uint8_t kind = 0;  // 0 not known, 2 not wireless, 3 wireless
  std::uint8_t quality = 0;
  bool operator==(const LinkField&) const = default;
};

struct FrameCounts {
  std::uint32_t sent = 0;     // this one included
  std::uint32_t decoded = 0;  // from the other end
  bool operator==(const FrameCounts&) const = default;
};

struct TrainProbe {
  std::uint8_t train = 0;
  std::uint8_t index = 0;  // 0..27
  std::uint64_t send_micros = 0;
  bool operator==(const TrainProbe&) const = default;
};

struct HopProbe {
  std::uint8_t hop_limit = 0;  // 1..8
  std::uint8_t series = 0;
  bool operator==(const HopProbe&) const = default;
};

struct CapacityField {
  std::uint64_t available_kbps = 0;
  std::uint64_t path_kbps = 0;
  bool operator==(const CapacityField&) const = default;
};

struct PeriodicityField {
  std::uint64_t period_tenths = 0;
  std::uint64_t next_spike_tenths = 0;  // 0 when not known
  std::uint8_t strength = 0;            // x 255
  bool operator==(const PeriodicityField&) const = default;
};

// A challenge (tag 15) or its echo (tag 16).
struct Challenge {
  std::uint32_t stream_id = 0;
  std::uint64_t value = 0;
  bool operator==(const Challenge&) const = default;
};

struct ControlFrame {
  std::optional<std::uint32_t> acked_through;        // 1
  std::optional<NakField> nak;                       // 2
  std::optional<LossReport> loss_report;             // 3
  std::optional<SendTime> send_time;                 // 4
  std::optional<SenderState> sender_state;           // 5
  std::optional<PathField> path;                     // 6
  std::optional<LinkField> link;                     // 7
  std::optional<FrameCounts> frame_counts;           // 8
  std::optional<std::uint16_t> mtu;                  // 9
  std::vector<TrainProbe> train_probes;              // 10, one field per entry
  std::vector<HopProbe> hop_probes;                  // 11, one field per entry
  std::optional<CapacityField> capacity;             // 12
  std::optional<std::uint64_t> forecast_kbps;        // 13
  std::optional<PeriodicityField> periodicity;       // 14
  std::optional<Challenge> challenge;                // 15
  std::optional<Challenge> challenge_answer;         // 16
  std::optional<std::uint32_t> stream_id;            // 17
  // Tags of our own, which a peer that does not know them skips. From a
  // reader: every block below it was rebuilt and is held for the reader's
  // caller, whose poll acked_through waits for; it times the path and
  // releases nothing. From a sender: the oldest block it holds (every one
  // below was acknowledged), where a reader that meets its stream mid-way
  // starts; and the session id its sliding code sends under (eight bytes,
  // little-endian: ids take all 64 bits), so that a reader knows the two
  // codes of one sending end for one, and a sender started again at an
  // address for another, whichever code it meets first. And beside the
  // oldest held block, how many items from the first it carries the reader's
  // caller already has (said on the code this sender switched from, whose
  // items the block code carries again): a reader that starts there hands
  // those out no more.
  //
  // Where a stream stands for a reader that checks its path: a sender's
  // answer to a check says the first item no reader's caller has
  // acknowledged (the sliding code's sequence), judged on everything that
  // arrived before the check; and a reader marks its checks, challenges and
  // acknowledgements with a number of its own (eight bytes, little-endian),
  // so that its sender tells its acknowledgements from those of a reader
  // before it at the same address; its last acknowledgements, as it goes, say
  // so (an empty field), so that its sender need not wait for them when the
  // next reader checks the path. These last three also follow the fixed part
  // of the sliding code's datagrams (control_fields_encode).
  std::optional<std::uint32_t> rebuilt_through;      // 20
  std::optional<std::uint32_t> held_from;            // 21
  std::optional<std::uint64_t> sliding_session;      // 22
  std::optional<std::uint64_t> handed_from_held;     // 23
  std::optional<std::uint32_t> start;                // 24
  std::optional<std::uint64_t> reader;               // 25
  bool last_word = false;                            // 26
  bool operator==(const ControlFrame&) const = default;
};

// Appends one varint in its shortest form; values at or above 2^62 are written
// as 2^62 - 1.
void quic_varint_write(std::vector<std::uint8_t>& out, std::uint64_t value);
// Reads one varint at `offset`, moving it past; none when it runs past the end.
std::optional<std::uint64_t> quic_varint_read(std::span<const std::uint8_t> bytes, std::size_t& offset) noexcept;

// The frame's fields in tag order, after the type byte; never fails.
std::vector<std::uint8_t> control_frame_encode(const ControlFrame& frame);
// None only for an empty datagram or one whose first byte is not 4. Unknown
// tags are skipped, malformed values leave their field as it was, and a field
// that runs past the end stops the reading with what came before kept.
std::optional<ControlFrame> control_frame_decode(std::span<const std::uint8_t> datagram);
// The same fields after the fixed part of another datagram, where a peer that
// reads only that fixed part passes them over: appended to `out`, and read
// from `offset` on (nothing past the end reads as no fields).
void control_fields_encode(const ControlFrame& fields, std::vector<std::uint8_t>& out);
ControlFrame control_fields_decode(std::span<const std::uint8_t> datagram, std::size_t offset);
// Pads an encoded probe frame of at most 1,333 bytes with a tag-127 field to
// exactly 1,400 bytes; a longer frame is left as it is.
void control_frame_pad_probe(std::vector<std::uint8_t>& frame);

}  // namespace quenlor
