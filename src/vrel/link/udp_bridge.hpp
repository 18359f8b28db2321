// The block code's sending end (the bridge): it hands items to the block
// sender, holds encoded blocks back until as many are waiting as the
// interleaving depth and then sends their shards interleaved, sends probe
// trains and a path report every 20 ms, reads the receiver's control frames
// (acknowledgements, repair requests, feedback and the session challenge,
// which it echoes), resends what is asked for (everything held to a reader
// challenging afresh, the newest held block to one back from silence, whose
// requests then name the rest), and feeds what it learns into the redundancy
// policy and the send window. It runs on the caller's thread only, inside the
// sender's send.
//
// Control frames count only from the connected peer, and only when they name
// this sender's stream (tag 17); the one exception is a bare challenge, which
// names the stream in its own field. A frame that acknowledges or asks for a
// block past the next one to be sent claims what was never sent: it is
// ignored whole and counted. A reader whose acknowledgements keep naming a
// block below what was released waits for what this sender no longer holds
// (owed_block).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vrel/base/function_ref.hpp"
#include "vrel/base/interrupt.hpp"
#include "vrel/base/io_failure.hpp"
#include "vrel/link/control_frame.hpp"
#include "vrel/link/dgram.hpp"
#include "vrel/link/dropped_words.hpp"
#include "vrel/link/link_clock.hpp"
#include "vrel/link/link_sensor.hpp"
#include "vrel/link/reliable_udp.hpp"

namespace quenlor {

// ---- the delivery filters ------------------------------------------------------------------

// The running minimum of the round-trip time and the running maximum of the
// delivery rate, fed on every acknowledgement. Acknowledged-through values
// are 64-bit block counts, which never wrap.
struct DeliveryFilters {
  struct Sample {
    std::uint64_t acked = 0, at_us = 0, send_us = 0;
  };
  struct Entry {
    std::uint64_t at_us = 0, value = 0;
  };
  std::optional<Sample> last_sample;
  std::deque<Entry> rate_max;  // bytes a second
  std::uint64_t rate_window_us = 200'000;
  std::deque<Entry> rtt_min;   // microseconds
  std::uint64_t rtt_window_us = 10'000'000;
  std::uint64_t block_bytes = 1;
  std::uint64_t srtt_us = 0;
  std::uint64_t rtt_sum = 0;
  std::uint64_t rtt_count = 0;

  std::optional<std::uint64_t> min_rtt_us() const noexcept;
  std::optional<std::uint64_t> max_rate() const noexcept;
};

DeliveryFilters delivery_filters_new(std::uint64_t block_bytes);
void rs_delivery_sample(DeliveryFilters& f, std::uint64_t acked, std::uint64_t now_us, std::uint64_t rtt_us,
                        std::uint64_t send_us);

// ---- the ICMP error queue ------------------------------------------------------------------

struct IcmpError {
  std::uint32_t offender = 0;         // IPv4 address, network byte order
  std::vector<std::uint8_t> payload;  // up to 512 bytes of the datagram that provoked it
};

// Reads the socket's error queue until it is empty, keeping the errors that
// came from ICMP. The socket needs IP_RECVERR.
std::vector<IcmpError> drain_icmp_errors(int fd);

// Datagram j of every block in turn; the blocks are left empty.
Datagrams interleave_blocks(std::vector<Datagrams>& blocks);

// ---- the bridge ------------------------------------------------------------------------------

inline constexpr std::size_t kTrainProbes = 28;
inline constexpr std::uint64_t kTrainEveryNs = 2'000'000'000;
inline constexpr std::uint64_t kPathReportEveryNs = 20'000'000;
inline constexpr std::uint64_t kSensorEveryNs = 200'000'000;
inline constexpr double kRetransmitBudgetCap = 8192;
inline constexpr std::size_t kControlFramesPerCall = 8192;

struct RsLinkSetup {
  LinkClock* clock = nullptr;              // none: the system clock
  std::unique_ptr<LinkSensor> sensor;      // none: the first interface up
  bool watch_net_events = true;            // spawn the "net-events" watcher
  std::uint32_t stream_id = 0;             // 0: drawn at random
  // The session of the sliding code of the same sending end, named in the
  // challenge answers and path reports so a reader ties the two together.
  std::optional<std::uint64_t> sliding_session;
  // What the sending end's socket has dropped so far (and what it saw of
  // why), and the end's word that a successor may repeat because of it,
  // said once.
  DroppedWords::Record socket_record;
  std::shared_ptr<std::atomic<bool>> drops_said;
};

// What the bridge has counted; read by tests and the engine's statistics.
struct RsLinkCounters {
  std::uint64_t frames_received = 0;     // control frames taken
  std::uint64_t foreign_frames = 0;      // from another address: ignored
  std::uint64_t unnamed_frames = 0;      // without this stream's tag 17: ignored
  std::uint64_t false_claims = 0;        // acknowledging or asking for a block never sent: ignored
  std::uint64_t other_readers = 0;       // from a reader before the one that challenged last: ignored
  std::uint64_t challenges_answered = 0;
  std::uint64_t challenge_failures = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t repeats_held = 0;        // shards asked for again within a round trip of going again: not sent
  std::uint64_t retransmit_failures = 0;
  std::uint64_t stale_skipped = 0;       // queued resends of released blocks
  std::uint64_t icmp_errors = 0;
  std::uint64_t trains = 0;
  std::uint64_t path_reports = 0;
  std::uint64_t silent_resends = 0;
  std::uint64_t buffer_refusals = 0;     // 8 MiB buffers refused at open
};

class RsLink {
 public:
  // Binds a UDP socket on the IPv4 any-address, connects it to `peer` and
  // builds the block sender for (k, r, item bound = `symbol_size`). A k
  // outside 1..32 fails with InvalidInput.
  static std::expected<RsLink, IoFailure> open(const SocketAddress& peer, std::size_t k, std::size_t r,
                                               std::size_t symbol_size, RsLinkSetup setup = {});
  RsLink(RsLink&&) noexcept;
  RsLink& operator=(RsLink&&) = delete;
  ~RsLink();

  // The engine puts the block queue of its own socket in place of the
  // bridge's socket; `icmp_fd` is the descriptor whose error queue to drain
  // (-1: none).
  void replace_socket(DgramSocket socket, int icmp_fd);

  // One item: encoded, and every due block, report, train and control frame
  // handled.
  std::expected<void, IoFailure> send(std::span<const std::uint8_t> item, const Interrupt& stop = {});
  // The partial block and every pending block, sent now.
  std::expected<void, IoFailure> flush(const Interrupt& stop = {});
  // Reads and serves every waiting control frame, sends the shards asked for
  // of blocks still held, resends to a silent receiver, then spends the
  // retransmit budget. The requests are answered, the queued resends sent
  // and the silence judged only when no frame that had arrived was left
  // unread (HeardAll, asked before the intake): what the reader's later
  // acknowledgement, still at the socket, makes stale waits for it.
  std::expected<void, IoFailure> control(const Interrupt& stop = {});
  // At most every 200 ms: the link sensor's reading.
  void refresh_link();
  // At most every 20 ms: the path report. Answers whether it sent one.
  std::expected<bool, IoFailure> periodic_frame(const Interrupt& stop = {});
  // Asked as each path report is built, with the block count of the oldest
  // held block: how many items, from the first that block carries, the
  // reader's caller already has, when the sending end knows (none: unsaid).
  using HandedFromHeld = std::function<std::optional<std::uint64_t>(std::uint64_t held_count)>;
  void set_handed_from_held(HandedFromHeld ask);

  const ReliableLinkState& state() const noexcept;
  ReliableLinkState& state() noexcept;
  const DeliveryFilters& filters() const noexcept;
  const RsLinkCounters& counters() const noexcept;
  RedundancyLevels levels() const noexcept;
  std::size_t depth() const noexcept;
  std::size_t pending_blocks() const noexcept;
  const SocketAddress& peer() const noexcept;
  std::optional<std::string> first_retransmit_failure() const;
  bool receiver_silent() const noexcept;
  // When (on the link's clock) the reader's latest frame for this stream came
  // from the peer, before the reader took this sender as after, whatever it
  // said (0: none yet).
  std::uint64_t last_heard_ns() const noexcept;
  // The block count the reader has waited for, at least `limit_ns` and still
  // at `now_ns`, that this sender released.
  std::optional<std::uint64_t> owed_block(std::uint64_t now_ns, std::uint64_t limit_ns) const noexcept;
  // Whether the reader that waits for a released block is not the one whose
  // acknowledgement released it (a successor at the address): its
  // predecessor's caller has that block.
  bool owed_to_successor() const noexcept;

  struct Impl;

 private:
  explicit RsLink(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// One datagram through `send`: would-block retried every 50 µs up to 20,000
// times and then given up, refused, reset and unreachable given up; any other
// error answered.
std::expected<void, IoFailure> rs_send_one(FunctionRef<std::expected<std::size_t, IoFailure>()> send,
                                           LinkClock& clock, const Interrupt& stop = {});

}  // namespace quenlor
